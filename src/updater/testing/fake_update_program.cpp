// Stands in for the update program in tests: sends its working folder and its arguments, one
// per line, to the loopback port named by STINTRA_FAKE_UPDATER_PORT, then exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  const char* port = std::getenv("STINTRA_FAKE_UPDATER_PORT");
  if (port == nullptr) {
    return 2;
  }
  std::string report = std::filesystem::current_path().string() + "\n";
  for (int i = 1; i < argc; ++i) {
    report += argv[i];
    report += "\n";
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return 1;
  }
  std::string_view rest = report;
  while (!rest.empty()) {
    const auto n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) {
      return 1;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}
