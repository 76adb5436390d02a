// The application's pages keep their history to themselves: a step their router takes inside the
// document (history.pushState) replaces the current entry instead of adding one, and a step back or
// forward inside the document is refused where the browser lets a page refuse it (the Navigation
// API). Going back through such entries raises no navigation the native side could refuse, and would
// bring an earlier page, and whatever it starts, to life again inside the same document.
(function () {
  if (window !== window.top) return;
  var history = window.history;
  var replaceState = history.replaceState;
  history.pushState = function pushState(state, unused, url) {
    return arguments.length > 2 ? replaceState.call(history, state, unused, url)
                                : replaceState.call(history, state, unused);
  };
  var navigation = window.navigation;
  if (navigation && typeof navigation.addEventListener === 'function') {
    navigation.addEventListener('navigate', function (event) {
      if (event.navigationType === 'traverse' && event.cancelable) event.preventDefault();
    });
  }
})();
