#include "updater/start_detached.h"

#include "syscalls/win32/system_error.h"
#include "syscalls/win32/unique_handle.h"
#include "syscalls/win32/utf16.h"
#include "syscalls/win32/windows_api.h"

namespace stintra::updater {

namespace {

// One argument quoted the way the C runtime splits a command line back into arguments.
std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    return arg;
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  out += '"';
  return out;
}

}  // namespace

base::Status StartDetached(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir) {
  std::string commandLine = QuoteArgument(program);
  for (const auto& arg : args) {
    commandLine += ' ';
    commandLine += QuoteArgument(arg);
  }
  auto wideProgram = syscalls::win32::ToUtf16(program);
  auto wideCommand = syscalls::win32::ToUtf16(commandLine);
  auto wideDir = syscalls::win32::ToUtf16(workDir);
  if (!wideProgram || !wideCommand || !wideDir) {
    return base::Fail(base::Errorf("start {:?}: invalid path or argument", program));
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No inherited handles, no console, its own process group: it outlives this process.
  if (!::CreateProcessW(wideProgram->c_str(), wideCommand->data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, wideDir->c_str(), &startup, &info)) {
    return base::Fail(base::Errorf("start {:?}: {}", program,
                                   syscalls::win32::SystemErrorText(::GetLastError())));
  }
  syscalls::win32::UniqueHandle process(info.hProcess);
  syscalls::win32::UniqueHandle thread(info.hThread);
  return {};
}

}  // namespace stintra::updater
