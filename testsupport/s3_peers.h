// Real S3 peers for the S3 tests, each started at most once per test
// process on 127.0.0.1 at free ports and stopped at exit: radosgw on a
// throwaway one-node Ceph cluster (radosgw_peer.sh, about 10 s to start;
// its watcher stops it when the process ends without an exit), and
// moto_server when it is installed (not a Debian package; it checks no
// signatures), a child stopped by its process id. Set-up requests (buckets, versioning, a delete
// marker) go through s3_request.py, a signer independent of the one under
// test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvak::testsupport {

struct S3Peer {
  std::string name;
  std::string endpoint;
  std::string region;
  std::string access_key;
  std::string secret_key;
  // Temporary credentials from the peer's token service (radosgw only).
  std::string temp_access_key;
  std::string temp_secret_key;
  std::string temp_token;
  std::string versioned_bucket;
  std::string unversioned_bucket;
};

// A radosgw peer of this process's own, under work_dir/cluster: started by
// the constructor, stopped by the destructor, and by the peer's watcher
// once this process has gone however it ended (killed, mid-start
// included). Each of its daemons listens on 127.0.0.1 alone, or it does not
// start.
class RadosgwPeer {
 public:
  explicit RadosgwPeer(const std::string& work_dir);
  ~RadosgwPeer();
  RadosgwPeer(const RadosgwPeer&) = delete;
  RadosgwPeer& operator=(const RadosgwPeer&) = delete;
  // Null when its packages are absent or it did not start, with the reason
  // in *why.
  const S3Peer* peer(std::string* why) const;
  std::string cluster() const { return work_dir_ + "/cluster"; }

 private:
  std::string work_dir_;
  S3Peer peer_;
  bool started_ = false;
  std::string why_;
  int owner_ = -1;  // the write end of the watcher's pipe
};

// The shared radosgw peer, started on first use; null when its packages
// are absent or it did not start, with the reason in *why.
const S3Peer* Radosgw(std::string* why);
// The shared moto_server peer; null when moto_server is not installed or
// did not start, with the reason in *why.
const S3Peer* Moto(std::string* why);

// One request (with payload as its body) signed with the peer's own keys
// through s3_request.py; the answer's status, or 0 when the request could
// not be made. *body gets the answer's body. query is unencoded.
int S3Request(const S3Peer& peer, std::string_view method, std::string_view path, std::string_view query,
              std::string* body, std::string_view payload = {});

// The object name of every version (delete markers included) the bucket
// lists under prefix, in listing order, read through S3Request; a failed
// listing, or one the peer cut short, adds a failure and gives what was
// read.
std::vector<std::string> ListedVersions(const S3Peer& peer, const std::string& bucket, const std::string& prefix);

// A fresh name, unique within this process and across processes sharing a
// peer, for one test's objects.
std::string UniquePrefix(std::string_view stem);

}  // namespace morvak::testsupport
