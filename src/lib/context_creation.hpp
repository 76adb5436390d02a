#pragma once
// The application context: built once at start-up, on a thread of its own with an 8 MiB stack, from the
// compiled-in configuration and the embedded-asset descriptor, then handed to the framework's build.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "framework/assets.hpp"
#include "framework/context.hpp"

namespace app_lib {

// Locates the embedded pages and their script digests; refers to constant data and owns nothing.
using EmbeddedAssetDescriptor = fw::EmbeddedAssetDescriptor;

// The descriptor of the pages compiled into this executable (generated at build time).
EmbeddedAssetDescriptor embedded_asset_descriptor();

// The default window icon: 32 x 32 pixels, 8-bit RGBA, rows top to bottom, every pixel opaque. Made at
// build time from the application's 32 x 32 icon file laid on the windows' light grey ground.
inline constexpr std::uint32_t kIconSide = 32;
std::span<const std::uint8_t> default_window_icon_rgba();

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr std::string_view kContextThreadName = "gen-ctx-create";
// The one line written to standard error when the construction panics.
inline constexpr std::string_view kContextPanicLine = "the generated application context panicked during creation";

// What the context thread hands back: nothing yet, the finished context, or the panic that ended the
// construction. `run` and the thread each hold one reference.
struct ContextSlot {
  std::variant<std::monostate, fw::Context, std::exception_ptr> outcome;
};

// The parts made before the last step of the construction.
struct ContextParts {
  fw::Config config;
  fw::PackageInfo package_info;
  std::unique_ptr<EmbeddedAssetDescriptor> assets;  // the heap copy of the descriptor
  fw::AccessControl acl;                            // catalogue, grant and the check
};

// The last step: puts the parts, the asset table and the default window icon together.
fw::Context assemble_app_context(ContextParts parts);

// Builds the whole context from the compiled-in configuration and `descriptor`. Panics (fw::Panic) only
// if a constant fails to parse.
fw::Context build_app_context(EmbeddedAssetDescriptor descriptor);

// Body of the context thread: runs `build` (build_app_context unless a caller supplies another) and
// stores the context or the caught panic in `slot`, then lets go of the slot.
void context_creation_thread(EmbeddedAssetDescriptor descriptor, std::shared_ptr<ContextSlot> slot);
void context_creation_thread(EmbeddedAssetDescriptor descriptor, std::shared_ptr<ContextSlot> slot,
                             const std::function<fw::Context(EmbeddedAssetDescriptor)>& build);

// Starts the context thread with an 8 MiB stack and waits for it. A panic of the construction writes
// the one line to standard error and ends the process with exit code 101; a thread that cannot be
// started is a panic "unable to create thread with 8MiB stack: ...".
fw::Context create_app_context(EmbeddedAssetDescriptor descriptor);
fw::Context create_app_context(EmbeddedAssetDescriptor descriptor,
                               std::function<fw::Context(EmbeddedAssetDescriptor)> build);

}  // namespace app_lib
