/* Watches windows from outside the program, as a user would see them: every 15 ms it grabs the screen
 * area of each named top-level window from the root window (with a compositing manager that is what is
 * on screen) and prints a line whenever what the window shows changes:
 *
 *   MAPPED <name> <epoch ms>            the window became viewable
 *   UNMAPPED <name> <epoch ms>          it was unmapped or destroyed
 *   SHOWS <name> <epoch ms> <what> <#rrggbb>
 *       what: "unseen"   neither the window nor its frame shows (the frame's title bar is the desktop's
 *                        colour too, as when the window is fully transparent)
 *             "desktop"  most of the window's area is the desktop's colour (nothing of its content shows),
 *             "blank"    one flat colour (the mean colour follows),
 *             "content"  anything else.
 *       Parts of the window covered by another watched window that is stacked above it are left out.
 *
 * The desktop's colour is the screen's top left pixel when the watch starts (keep that corner free).
 *
 * usage: watch NAME...    (until standard input closes or the line "stop" arrives)
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#define MAX_WATCHED 4

typedef struct {
  const char* name;
  int viewable;
  char shows[16];
  /* this poll: the client area and the top-level (frame) window on the screen, its stacking place */
  int x0, y0, x1, y1, fx0, fy0, fx1, fy1, stack;
} Watched;

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

/* The first window below `w` whose WM_NAME is `name`. */
static Window find_named(Display* d, Window w, const char* name) {
  char* wm_name = NULL;
  if (XFetchName(d, w, &wm_name) && wm_name) {
    int same = strcmp(wm_name, name) == 0;
    XFree(wm_name);
    if (same) return w;
  }
  Window root, parent, *kids = NULL;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned int i = 0; i < n && !found; i++) found = find_named(d, kids[i], name);
    if (kids) XFree(kids);
  }
  return found;
}

static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc - 1 > MAX_WATCHED) {
    fprintf(stderr, "usage: watch NAME...\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "watch: no display\n");
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  const int sw = DisplayWidth(d, screen), sh = DisplayHeight(d, screen);
  Visual* visual = DefaultVisual(d, screen);
  const int depth = DefaultDepth(d, screen);
  /* One shared segment as large as the screen; each grab takes only the window's part into it. */
  XShmSegmentInfo shm;
  shm.shmid = shmget(IPC_PRIVATE, (size_t)sw * sh * 4, IPC_CREAT | 0600);
  shm.shmaddr = shmat(shm.shmid, NULL, 0);
  shm.readOnly = False;
  XShmAttach(d, &shm);
  shmctl(shm.shmid, IPC_RMID, NULL);

  XImage* corner = XGetImage(d, root, 0, 0, 1, 1, AllPlanes, ZPixmap);
  const unsigned long desktop = corner ? XGetPixel(corner, 0, 0) & 0xffffff : 0;
  if (corner) XDestroyImage(corner);

  Watched watched[MAX_WATCHED];
  const int count = argc - 1;
  for (int i = 0; i < count; i++) {
    watched[i].name = argv[i + 1];
    watched[i].viewable = 0;
    watched[i].shows[0] = 0;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  struct pollfd in = {.fd = 0, .events = POLLIN};
  for (;;) {
    if (poll(&in, 1, 15) > 0) {
      char line[64];
      if (!fgets(line, sizeof line, stdin) || strncmp(line, "stop", 4) == 0) break;
    }
    const double t = now_ms();
    Window r_root, r_parent, *tops = NULL;
    unsigned int ntops = 0;
    if (!XQueryTree(d, root, &r_root, &r_parent, &tops, &ntops)) continue;
    for (int i = 0; i < count; i++) {
      Watched* wd = &watched[i];
      Window w = find_named(d, root, wd->name);
      XWindowAttributes a;
      int viewable = w && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
      if (viewable != wd->viewable) {
        printf("%s %s %.1f\n", viewable ? "MAPPED" : "UNMAPPED", wd->name, t);
        wd->viewable = viewable;
        wd->shows[0] = 0;
      }
      if (!viewable) continue;
      int x, y;
      Window child;
      XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
      wd->x0 = x < 0 ? 0 : x, wd->y0 = y < 0 ? 0 : y;
      wd->x1 = x + a.width > sw ? sw : x + a.width, wd->y1 = y + a.height > sh ? sh : y + a.height;
      /* the top-level ancestor: the window manager's frame, or the window itself */
      Window top = w, parent = w, *kids = NULL;
      unsigned int nk;
      while (XQueryTree(d, top, &r_root, &parent, &kids, &nk) && parent != root && parent) {
        if (kids) XFree(kids);
        kids = NULL;
        top = parent;
      }
      if (kids) XFree(kids);
      XWindowAttributes fa;
      if (XGetWindowAttributes(d, top, &fa)) {
        wd->fx0 = fa.x, wd->fy0 = fa.y, wd->fx1 = fa.x + fa.width, wd->fy1 = fa.y + fa.height;
      } else {
        wd->fx0 = wd->x0, wd->fy0 = wd->y0, wd->fx1 = wd->x1, wd->fy1 = wd->y1;
      }
      wd->stack = -1;
      for (unsigned int k = 0; k < ntops; k++)
        if (tops[k] == top) wd->stack = (int)k;
    }
    if (tops) XFree(tops);
    for (int i = 0; i < count; i++) {
      Watched* wd = &watched[i];
      if (!wd->viewable || wd->x1 <= wd->x0 || wd->y1 <= wd->y0) continue;
      /* grab the frame's box: the title bar above the client area tells whether the window shows at all */
      const int gx0 = wd->fx0 < 0 ? 0 : wd->fx0, gy0 = wd->fy0 < 0 ? 0 : wd->fy0;
      const int gx1 = wd->fx1 > sw ? sw : wd->fx1, gy1 = wd->fy1 > sh ? sh : wd->fy1;
      if (gx1 <= gx0 || gy1 <= gy0) continue;
      XImage* img = XShmCreateImage(d, visual, depth, ZPixmap, shm.shmaddr, &shm, gx1 - gx0, gy1 - gy0);
      if (!img) continue;
      if (!XShmGetImage(d, root, img, gx0, gy0, AllPlanes)) {
        img->data = NULL;
        XDestroyImage(img);
        continue;
      }
      double sum = 0, sum2 = 0, r = 0, g = 0, b = 0;
      long n = 0, at_desktop = 0, bar = 0, bar_desktop = 0;
      for (int py = gy0; py < gy1; py += 2) {
        for (int px = gx0; px < gx1; px += 2) {
          int covered = 0;
          for (int j = 0; j < count && !covered; j++) {
            const Watched* o = &watched[j];
            covered = j != i && o->viewable && o->stack > wd->stack && px >= o->fx0 && px < o->fx1 &&
                      py >= o->fy0 && py < o->fy1;
          }
          if (covered) continue;
          unsigned long p = XGetPixel(img, px - gx0, py - gy0) & 0xffffff;
          if (py < wd->y0) { /* the frame's title bar */
            bar++;
            bar_desktop += p == desktop;
            continue;
          }
          if (px < wd->x0 || px >= wd->x1 || py >= wd->y1) continue;
          double pr = (p >> 16) & 255, pg = (p >> 8) & 255, pb = p & 255;
          double grey = 0.299 * pr + 0.587 * pg + 0.114 * pb;
          sum += grey;
          sum2 += grey * grey;
          r += pr;
          g += pg;
          b += pb;
          at_desktop += p == desktop;
          n++;
        }
      }
      img->data = NULL;
      XDestroyImage(img);
      if (n == 0) continue;
      const double mean = sum / n, spread = sqrt(fmax(0, sum2 / n - mean * mean));
      const int desktop_only = at_desktop * 10 > n * 9;
      const char* what = desktop_only && (bar == 0 || bar_desktop * 10 > bar * 9) ? "unseen"
                         : desktop_only                                          ? "desktop"
                         : spread < 1.0                                          ? "blank"
                                                                                 : "content";
      if (strcmp(what, wd->shows) != 0) {
        printf("SHOWS %s %.1f %s #%02x%02x%02x\n", wd->name, t, what, (int)(r / n), (int)(g / n), (int)(b / n));
        snprintf(wd->shows, sizeof wd->shows, "%s", what);
      }
    }
  }
  XShmDetach(d, &shm);
  shmdt(shm.shmaddr);
  XCloseDisplay(d);
  return 0;
}
