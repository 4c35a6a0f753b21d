#include "shell/window_launcher.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace norvanta::shell {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<NorvantaWindowMain, std::string> load_window_module() {
  const FileDescriptor file(::memfd_create("norvanta-window", MFD_CLOEXEC));
  if (file.get() < 0) return std::unexpected(std::strerror(errno));
  std::span<const std::uint8_t> rest = window_module_image();
  while (!rest.empty()) {
    const ssize_t written = ::write(file.get(), rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return std::unexpected(std::strerror(errno));
    rest = rest.subspan(static_cast<std::size_t>(written));
  }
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
