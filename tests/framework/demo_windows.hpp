#pragma once
// The two windows of the framework's demo application, as both backends' tests make it: a main window
// made hidden and a splash screen (centred, fixed size, without a frame, transparent, on top). Their
// titles are "<title> Main" and "<title> Splash".
#include <string>
#include <vector>

#include "framework/context.hpp"

namespace fw_demo {

inline std::vector<fw::WindowConfig> demo_windows(const std::string& title) {
  fw::WindowConfig main_w;
  main_w.label = "main";
  main_w.title = title + " Main";
  main_w.url = "index.html";
  main_w.width = 1000;
  main_w.height = 800;
  main_w.visible = false;
  fw::WindowConfig splash;
  splash.label = "splashscreen";
  splash.title = title + " Splash";
  splash.url = "/splash";
  splash.width = 500;
  splash.height = 400;
  splash.center = true;
  splash.resizable = false;
  splash.decorations = false;
  splash.transparent = true;
  splash.always_on_top = true;
  return {main_w, splash};
}

}  // namespace fw_demo
