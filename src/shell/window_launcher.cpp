#include "shell/window_launcher.hpp"

#include "core/file_descriptor.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norvanta::shell {
namespace {

std::expected<NorvantaWindowMain, std::string> load_window_module() {
  const FileDescriptor file(::memfd_create("norvanta-window", MFD_CLOEXEC));
  if (file.get() < 0) return std::unexpected(std::strerror(errno));
  const std::span<const std::uint8_t> image = window_module_image();
  if (auto written = write_all(file.get(), {reinterpret_cast<const char*>(image.data()), image.size()}); !written)
    return std::unexpected(written.error().message());
  // Never unloaded: the toolkit it brings in cannot be unloaded.
  void* module = ::dlopen(("/proc/self/fd/" + std::to_string(file.get())).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return std::unexpected(::dlerror());
  void* entry = ::dlsym(module, "norvanta_window_main");
  if (entry == nullptr) return std::unexpected(::dlerror());
  return reinterpret_cast<NorvantaWindowMain>(entry);
}

}  // namespace

WindowHost make_window_host(const AppContext& context, commands::DesktopContext desktop) {
  WindowHost host;
  host.window = context.window;
  host.icon_png = context.assets->get_asset("/favicon.png").value_or(std::vector<std::uint8_t>{});
  host.serve = [assets = context.assets,
                policy = std::string(context.security.content_security_policy)](std::string_view path)
      -> std::optional<PageFile> {
    auto response = resolve_embedded_asset(*assets, path, policy);
    if (!response) return std::nullopt;
    return PageFile{std::move(response->content_type), std::move(response->content_security_policy),
                    std::move(response->body)};
  };
  host.byte_keys = [table = desktop.table](std::string_view name) {
    const commands::CommandEntry* entry = table->find(name);
    return entry != nullptr ? entry->byte_keys : std::vector<std::string>{};
  };
  host.dispatch = [desktop = std::move(desktop)](std::string name, Json args, CommandAnswer answer) {
    const commands::ReplyChannel reply([answer](std::string text) { answer(true, std::move(text)); },
                                       [answer](OrderedJson error) { answer(false, to_json_text(error)); });
    const std::string declined = name;
    if (!commands::handle_command(desktop, {std::move(name), std::move(args), reply}))
      reply.reject(OrderedJson(commands::command_not_found_text(declined)));
  };
  return host;
}

std::expected<int, std::string> run_window(const WindowHost& host) {
  auto entry = load_window_module();
  if (!entry) return std::unexpected(entry.error());
  return (*entry)(&host);
}

}  // namespace norvanta::shell
