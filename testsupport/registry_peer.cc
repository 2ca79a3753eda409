#include "testsupport/registry_peer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testsupport/processes.h"

namespace morvak::testsupport {
namespace {

// Two lowercase digits a byte, high half first: 0xa3 gives "a3" and 0x0f gives "0f", keeping the
// leading zero.
std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 15]);
  }
  return out;
}

// The form a registry uses to name content: 32 hash bytes become 64 digits after the prefix, 71
// characters in all.
std::string Digest(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  return "sha256:" + Hex(md, sizeof md);
}

// True only for a normal exit with status 0. A program that cannot be executed ends with 127 in
// the child and so counts as a failure here.
bool RunToEnd(const std::vector<std::string>& argv, const std::string& log) {
  PeerProcess p(argv, log);
  int status = 0;
  if (::waitpid(p.pid(), &status, 0) != p.pid()) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The temporary stream closes at the end of the statement, so the bytes are out before a process
// that reads the file is started.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, which TokenIssuer relies on to notice
// that no port was written.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What Send learned from one exchange. When no response arrived, status stays 0 and error holds
// libcurl's text, so a check for one exact status also catches transport failures.
struct Reply {
  long status = 0;
  std::string location;
  std::string digest;
  std::string body;
  std::string error;
};

// libcurl passes one header line a call, without a terminating null, hence the explicit length.
// Returning any other count than the one received would abort the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  // The name includes its colon and must start the line, in any letter case: "location: /v2/x"
  // gives "/v2/x", while "Content-Location:" does not match.
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    if (line.size() <= name.size() || strncasecmp(line.c_str(), name.data(), name.size()) != 0) return std::nullopt;
    std::string v = line.substr(name.size());
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  };
  if (auto v = value("Location:")) r->location = *v;
  if (auto v = value("Docker-Content-Digest:")) r->digest = *v;
  return size * n;
}

// A body may come in several pieces, so each call appends.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<Reply*>(user)->body.append(data, size * n);
  return size * n;
}

// Redirects are not followed; the caller sees the status and Location as sent. An empty
// content_type leaves libcurl's default for a request with a body.
Reply Send(const std::string& method, const std::string& url, const std::string& content_type,
           const std::string& body) {
  Reply r;
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  if (!content_type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + content_type).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  // libcurl keeps this pointer without copying, so body must outlive the transfer. The size is
  // given apart because a blob may contain null bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(std::chrono::seconds(kWaitLimit).count()));
  // Ignores proxy settings from the environment, which could otherwise divert requests meant for a
  // loopback server.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  // The handle only refers to the list, so it is freed after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return r;
}

}  // namespace

std::optional<std::string> FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    // On the last entry colon is npos and substr takes all that is left: "/usr/bin:/bin" tries
    // /usr/bin first, then /bin.
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& log, int fd3) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Taken before the fork so the child can tell whether its parent is still there. The death
  // signal follows the thread that forked, so that thread has to outlive the peer.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect sends no signal; the changed parent id reveals
    // that case.
    if (::getppid() != parent) ::_exit(127);
    // dup2 onto itself would leave close-on-exec set.
    if (fd3 >= 0 && (fd3 == 3 ? ::fcntl(3, F_SETFD, 0) : ::dup2(fd3, 3)) < 0) ::_exit(127);
    // The opened descriptor closes on exec while its copies at 1 and 2 stay open. Appending lets
    // WaitForPort add its reason to the same log.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

PeerProcess::~PeerProcess() {
  // A failed fork leaves -1, and kill with -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Reaps the child so no zombie remains, waiting again when a signal interrupts the call.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

// Binding with port 0 makes the kernel choose a port, which getsockname reads back. Returns 0 when
// either step fails.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool WaitForPort(int port, pid_t server, const std::string& log) {
  bool listening = false;
  WaitUntil([&] {
    // A new socket for each try, since one whose connect failed cannot be relied on for another.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    listening = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    // A server that failed at start-up ends the wait at once instead of using up kWaitLimit.
    return listening || Ended(server);
  });
  if (!listening) return false;
  // Looks at the server's own sockets, so a connect answered by some other process fails too if
  // the server listens nowhere.
  if (const auto beyond = NotOnTheLoopbackAlone(server)) {
    std::ofstream(log, std::ios::app) << "\n" << *beyond << "\n";
    return false;
  }
  return true;
}

RegistryPeer::RegistryPeer(const std::string& program, const std::string& storage_dir, const std::string& work_dir,
                           const std::optional<TokenAuth>& token) {
  port_ = FreePort();
  // The port in both names keeps registries that share a work_dir apart.
  const std::string config = work_dir + "/config-" + std::to_string(port_) + ".yml";
  log_ = work_dir + "/registry-" + std::to_string(port_) + ".log";
  std::string yml = "version: 0.1\n"
                    "log:\n  level: warn\n"
                    "storage:\n  filesystem:\n    rootdirectory: " + storage_dir + "\n"
                    "http:\n  addr: 127.0.0.1:" + std::to_string(port_) + "\n";
  if (token) {
    yml += "auth:\n  token:\n    realm: " + token->realm + "\n    service: " + token->service +
           "\n    issuer: " + token->issuer + "\n    rootcertbundle: " + token->root_cert + "\n";
  }
  WriteFile(config, yml);
  process_.emplace(std::vector<std::string>{program, "serve", config}, log_);
  started_ = WaitForPort(port_, process_->pid(), log_);
}

// The file names are fixed, so each issuer needs a work_dir of its own; a port file already there
// would end the wait early.
TokenIssuer::TokenIssuer(const std::string& script, const std::string& work_dir, const std::string& issuer) {
  const std::string key = work_dir + "/issuer.key";
  cert_ = work_dir + "/issuer.crt";
  log_ = work_dir + "/issuer-requests.log";
  const std::string port_file = work_dir + "/issuer.port";
  const auto openssl = FindProgram("openssl");
  const auto python = FindProgram("python3");
  if (!openssl || !python) return;
  // Makes a self-signed certificate valid for one day; -nodes leaves the key without a passphrase,
  // so the script can load it unattended.
  if (!RunToEnd({*openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert_, "-days",
                 "1", "-subj", "/CN=" + issuer},
                work_dir + "/openssl.log"))
    return;
  process_.emplace(std::vector<std::string>{*python, script, port_file, key, cert_, issuer, log_},
                   work_dir + "/issuer.out");
  // The issuer writes the file once it listens; a start that fails ends it.
  const pid_t pid = process_->pid();
  WaitUntil([&] { return ::access(port_file.c_str(), R_OK) == 0 || Ended(pid); });
  const std::string port = ReadFile(port_file);
  if (port.empty()) return;
  port_ = std::stoi(port);
  started_ = WaitForPort(port_, pid, work_dir + "/issuer.out");
}

// Uploads in two steps: a POST opens the upload and answers 202 with its Location, then a PUT
// there sends all bytes with their digest and must answer 201. why is written only on failure.
std::optional<std::string> PushBlob(const std::string& base, const std::string& repo, const std::string& bytes,
                                    std::string* why) {
  const Reply start = Send("POST", base + "/v2/" + repo + "/blobs/uploads/", "", "");
  if (start.status != 202 || start.location.empty()) {
    *why = "upload start answered " + std::to_string(start.status) + " " + start.error + " " + start.body;
    return std::nullopt;
  }
  const std::string digest = Digest(bytes);
  std::string url = start.location.starts_with("/") ? base + start.location : start.location;
  // The Location may already carry a query: "/up/1?s=2" continues with "&digest=", "/up/1" with
  // "?digest=".
  url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + digest;
  const Reply put = Send("PUT", url, "application/octet-stream", bytes);
  if (put.status != 201) {
    *why = "blob upload answered " + std::to_string(put.status) + " " + put.error + " " + put.body;
    return std::nullopt;
  }
  return digest;
}

std::optional<std::string> PushManifest(const std::string& base, const std::string& repo, const std::string& tag,
                                        const std::string& media_type, const std::string& bytes, std::string* why) {
  const Reply put = Send("PUT", base + "/v2/" + repo + "/manifests/" + tag, media_type, bytes);
  if (put.status != 201) {
    *why = "manifest put answered " + std::to_string(put.status) + " " + put.error + " " + put.body;
    return std::nullopt;
  }
  // The digest is the one the registry reported, not one computed here, and is empty if the reply
  // had no such header.
  return put.digest;
}

std::string TokenIssuerScript() { return MORVAK_TOKEN_ISSUER_VALUE; }

}  // namespace morvak::testsupport
