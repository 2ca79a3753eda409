#include "cmd/morvak/environment.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/format.h"

extern char** environ;

namespace morvak::cli {
namespace {

// The value of entry when it is named name.
std::optional<std::string_view> valueIfNamed(std::string_view entry, std::string_view name) {
  if (entry.size() <= name.size() || !entry.starts_with(name) || entry[name.size()] != '=') return std::nullopt;
  return entry.substr(name.size() + 1);
}

}  // namespace

Environment Environment::OfProcess() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.entries_.emplace_back(*e);
  env.process_ = true;
  return env;
}

std::optional<std::string> Environment::Get(std::string_view name) const {
  for (const std::string& entry : entries_) {
    if (auto value = valueIfNamed(entry, name)) return std::string(*value);
  }
  return std::nullopt;
}

Status Environment::Unset(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos) {
    return Failf("%q is not a variable name", name);
  }
  if (process_ && ::unsetenv(std::string(name).c_str()) != 0) {
    return Failf("unsetenv %s: %s", name, std::strerror(errno));
  }
  std::erase_if(entries_, [&](const std::string& entry) { return valueIfNamed(entry, name).has_value(); });
  return {};
}

Status Environment::HideProcess() const {
  // Overwriting the secrets' bytes in the start-up block would still leave
  // every copy in memory readable; taking away dumpability closes /proc
  // and ptrace at once. A program the process starts is dumpable again
  // once it has exec'd.
  if (process_ && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Failf("prctl PR_SET_DUMPABLE: %s", std::strerror(errno));
  }
  return {};
}

bool isVariableName(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || !letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::vector<std::string> minimalSignerEnvironment(const Environment& env) {
  std::vector<std::string> minimal;
  for (const std::string_view name : {"PATH", "HOME", "TMPDIR"}) {
    if (auto value = env.Get(name)) minimal.push_back(std::string(name) + "=" + *value);
  }
  return minimal;
}

}  // namespace morvak::cli
