#include <chrono>
#include <memory>

#include "commands/commands.hpp"

namespace app_lib {

namespace {

// How long the hand-over waits for the main page to be drawn; a page that never paints still ends it.
constexpr std::chrono::milliseconds kDrawnWait{2000};

}  // namespace

// The hand-over from the splash to the main window, the same on every platform: the main window is
// shown (and takes the focus and the foreground from the splash, which the program still owns) while
// the always-on-top splash stands above it; once its page reports that it has been drawn on screen
// (or after kDrawnWait) the splash is closed. So from the splash's first frame to the main page,
// one of the two windows is on screen, and when the command answers the splash is gone and the main
// window is shown, focused and in the foreground.
asio::awaitable<CommandResult> close_splashscreen(fw::AppHandle app) {
  auto splash = app.get_window("splashscreen");
  auto main = app.get_window("main");
  if (main && !splash) {
    // Nothing stands above it: it is shown at once (a later call, or a splash closed by other means).
    auto shown = main->show();
    if (!shown.ok()) co_return fw::Err{AppError::Internal(shown.error().display())};
  } else if (main) {
    auto ex = co_await asio::this_coro::executor;
    auto drawn = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    // The cancel is posted to this coroutine's strand, so it runs once the wait below is pending.
    auto shown =
        main->show(kDrawnWait, [drawn](bool) { asio::post(drawn->get_executor(), [drawn] { drawn->cancel(); }); });
    if (!shown.ok()) {
      if (splash) (void)splash->close();
      co_return fw::Err{AppError::Internal(shown.error().display())};
    }
    std::error_code ec;
    co_await drawn->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (splash) (void)splash->close();
  co_return fw::ordered_json(nullptr);
}

}  // namespace app_lib
