// Web Push: the key and subscription files, the check of a subscription, and messages sent to a push service that
// web-push's own libraries decrypt and verify. The sending tests run in network and mount namespaces of their own
// where the services' host names lead to that fake service on 127.0.0.1:443, trusted through a test CA.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "background.hpp"
#include "tr_core/base/base64.hpp"
#include "tr_core/base/broadcast.hpp"
#include "tr_core/base/json.hpp"
#include "tr_core/store.hpp"
#include "tr_remote/web_push.hpp"
#include "tr_sync/node.hpp"
#include "tr_test.hpp"

namespace {

namespace fs = std::filesystem;
using Json = tr_core::json::Value;
using Ordered = tr_core::json::Ordered;
using tr_remote::web_push::Push;

const char* const kNode = "/usr/bin/node";
// The uncompressed point of P-256's generator: a valid phone key.
const std::string kPoint = "BGsX0fLhLEJH-Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU";
const std::string kAuth = "AAECAwQFBgcICQoLDA0ODw";  // 16 bytes

// Gives the permission bits with the set-id and sticky bits and without the file type. A file that
// can't be read by `stat` gives 0, so a missing file fails a comparison with 0600 instead of
// passing unnoticed.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The JSON a browser hands out for a subscription. The default keys are valid, so a case that
// passes one bad value fails for that value alone.
Json subscription(const std::string& endpoint, const std::string& p256dh = kPoint, const std::string& auth = kAuth) {
  return Json{{"endpoint", endpoint}, {"keys", {{"auth", auth}, {"p256dh", p256dh}}}, {"expirationTime", nullptr}};
}

// The public point that web-push's own library gives for the key's private scalar.
std::string oracle_public_key(const fs::path& key_file) {
  // Two hex digits a byte, with the leading zero kept: 0x0a must give "0a", or the digits after it
  // would pair up wrongly. Hex holds no quotes or backslashes, so it can stand inside the script's
  // quoted string as it is.
  const std::string hex = [&] {
    std::string out;
    for (unsigned char c : tr_test::read_file(key_file)) out += fmt::format("{:02x}", c);
    return out;
  }();
  auto r = tr_test::run({kNode, "-e",
                         "const e = require('crypto').createECDH('prime256v1'); e.setPrivateKey(Buffer.from('" + hex +
                             "', 'hex')); process.stdout.write(e.getPublicKey().toString('base64url'))"});
  // Without this throw a failed run would hand back whatever was printed, and the comparison would
  // fail without showing node's own error.
  if (r.status != 0) throw std::runtime_error("node failed: " + r.err);
  return r.out;
}

TEST(PushKey, TheKeyIsMadeOwnerOnlyKeptAndHandedOutAsItsPublicPoint) {
  tr_test::TempDir home;
  const fs::path folder = home / "push";
  auto push = Push::open(folder);
  const fs::path key = folder / "vapid.key";
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(mode_of(key), 0600u);
  // An uncompressed point is 65 bytes: 21 groups of three give 84 characters and the last two
  // bytes give 3 more, so 87 without padding.
  EXPECT_EQ(push->public_key().size(), 87u);
  EXPECT_EQ(push->public_key(), oracle_public_key(key));
  // Taken before the second open, so the comparison below shows that opening a folder that already
  // has a key leaves its file alone.
  const std::string state = tr_test::file_state(key);
  EXPECT_EQ(Push::open(folder)->public_key(), push->public_key());
  EXPECT_EQ(tr_test::file_state(key), state);
}

TEST(PushKey, AKeyFileThatIsNoP256KeyStopsWebPushAndStays) {
  tr_test::TempDir home;
  const fs::path key = home / "vapid.key";
  struct Case {
    std::string bytes;
    std::string error;
  };
  // A P-256 scalar must lie between 1 and the group order less one. All zeros falls below that
  // range and all 0xff above it. The 31 and 33 byte cases stand one byte either side of the right
  // length, and the empty file shows that an existing file without content is refused rather than
  // filled with a new key.
  const std::vector<Case> cases = {
      {"", "vapid.key is not a P-256 private key: it holds 0 bytes, not 32"},
      {std::string(31, '\x01'), "vapid.key is not a P-256 private key: it holds 31 bytes, not 32"},
      {std::string(33, '\x01'), "vapid.key is not a P-256 private key: it holds 33 bytes, not 32"},
      {std::string(32, '\0'), "vapid.key is not a P-256 private key: its scalar is out of range"},
      {std::string(32, '\xff'), "vapid.key is not a P-256 private key: its scalar is out of range"},
  };
  for (const auto& c : cases) {
    tr_test::write_file(key, c.bytes);
    // Here the home itself is the push folder, so the file written above is the one `open` reads.
    EXPECT_EQ(tr_test::error_of([&] { Push::open(home.path()); }), c.error);
    EXPECT_EQ(tr_test::read_file(key), c.bytes) << "the broken key stays";
  }
}

TEST(PushSubscribe, OnlySubscriptionsAtTheFourServicesWithSoundKeysAreTaken) {
  tr_test::TempDir home;
  auto push = Push::open(home.path());
  // 16 bytes encode to 22 characters, and "==" fills them up to 24. Both the padded and the
  // unpadded form must be taken.
  const std::string padded_auth = kAuth + "==";
  // One byte short of 16 here and one byte over in the next line, so both sides of the exact
  // length are tried.
  const std::string auth15 = tr_core::base64::encode_url(std::string(15, 'a'));
  const std::string auth17 = tr_core::base64::encode_url(std::string(17, 'a'));
  // The 0x04 prefix and the 65 bytes in total are right for an uncompressed point, so only a check
  // of the curve equation can refuse this one.
  const std::string off_curve = tr_core::base64::encode_url(std::string("\x04", 1) + std::string(64, '\x01'));
  struct Case {
    Json subscription;
    std::string error;  // the whole chain; empty when taken
  };
  const std::vector<Case> cases = {
      {subscription("https://fcm.googleapis.com/fcm/send/abc"), ""},
      {subscription("https://web.push.apple.com/QH3x"), ""},
      {subscription("https://updates.push.services.mozilla.com/wpush/v2/gAAA"), ""},
      {subscription("https://wns2-par02p.notify.windows.com/w/?token=BQYAAA"), ""},
      {subscription("https://FCM.GoogleApis.com:8443/any/path"), ""},
      {subscription("https://fcm.googleapis.com/x", kPoint, padded_auth), ""},
      {Json::object(), "no push address"},
      {Json{{"endpoint", 5}}, "no push address"},
      {Json("https://fcm.googleapis.com/x"), "no push address"},
      {subscription("fcm.googleapis.com/x"), "not a push address: Bad scheme"},
      {subscription("https://"), "not a push address: No host part in the URL"},
      {subscription("http://fcm.googleapis.com/x"), "fcm.googleapis.com isn't a browser push service"},
      {subscription("ftp://fcm.googleapis.com/x"), "fcm.googleapis.com isn't a browser push service"},
      {subscription("https://evilfcm.googleapis.com/x"), "evilfcm.googleapis.com isn't a browser push service"},
      {subscription("https://fcm.googleapis.com.example.com/x"),
       "fcm.googleapis.com.example.com isn't a browser push service"},
      {subscription("https://googleapis.com/x"), "googleapis.com isn't a browser push service"},
      {subscription("https://127.0.0.1/x"), "127.0.0.1 isn't a browser push service"},
      {subscription("https://fcm.googleapis.com@127.0.0.1/x"), "127.0.0.1 isn't a browser push service"},
      {subscription("https://user:pw@fcm.googleapis.com/x"), "not a push address: it carries a user name or password"},
      {Json{{"endpoint", "https://fcm.googleapis.com/x"}}, "bad `auth`"},
      {subscription("https://fcm.googleapis.com/x", kPoint, auth15), "bad `auth`"},
      {subscription("https://fcm.googleapis.com/x", kPoint, auth17), "bad `auth`"},
      {subscription("https://fcm.googleapis.com/x", kPoint, "a+b/"), "bad `auth`: invalid symbol \"+\" at offset 1"},
      {subscription("https://fcm.googleapis.com/x", "", "x"),
       "bad `auth`: invalid length 1: a last group of one character"},
      {subscription("https://fcm.googleapis.com/x", ""), "bad `p256dh`"},
      {subscription("https://fcm.googleapis.com/x", "AA"), "bad `p256dh`"},
      {subscription("https://fcm.googleapis.com/x", off_curve), "bad `p256dh`"},
      {subscription("https://fcm.googleapis.com/x", "B*"), "bad `p256dh`: invalid symbol \"*\" at offset 1"},
  };
  for (const auto& c : cases) {
    // The accepted cases and the refused ones share one `Push` and one device name; an accepted
    // subscription just takes the place of the one before.
    const std::string got = tr_test::error_of([&] { push->subscribe("phone", c.subscription); });
    EXPECT_EQ(got, c.error.empty() ? "(no error)" : c.error) << c.subscription.dump();
  }
}

TEST(PushSubscribe, TheFileHoldsOneSubscriptionADeviceAndIsWrittenOnlyOnAChange) {
  tr_test::TempDir home;
  const fs::path file = home / "subscriptions.json";
  // A corrupt file gives an empty set, which the first change writes over.
  tr_test::write_file(file, R"({"old": {"endpoint": "https://fcm.googleapis.com/1"}} trailing)");
  // The file starts out readable by group and others, so the check for 0600 further down shows
  // that a write tightens the mode of a file that already exists.
  fs::permissions(file,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto push = Push::open(home.path());
  push->subscribe("phone", subscription("https://fcm.googleapis.com/first"));
  // The same device subscribes a second time. The file must then hold this subscription alone,
  // with neither the first one nor the "old" entry of the corrupt file.
  const Json second = subscription("https://web.push.apple.com/second");
  push->subscribe("phone", second);
  EXPECT_EQ(tr_test::read_file(file), tr_core::json::write(Json{{"phone", second}}));
  EXPECT_EQ(mode_of(file), 0600u);

  const std::string state = tr_test::file_state(file);
  // No subscription is stored for this device, so there is nothing to change and the file must not
  // be written again.
  push->unsubscribe("tablet");
  EXPECT_EQ(tr_test::file_state(file), state);
  // A refused subscription leaves the stored one.
  EXPECT_EQ(tr_test::error_of([&] { push->subscribe("phone", subscription("http://web.push.apple.com/x")); }),
            "web.push.apple.com isn't a browser push service");
  EXPECT_EQ(tr_test::file_state(file), state);

  push->subscribe("tablet", subscription("https://fcm.googleapis.com/t"));
  // What a new start reads back is the whole set.
  Push::open(home.path())->unsubscribe("phone");
  // Had the new `Push` started with an empty set, removing "phone" would have changed nothing and
  // the file would still hold both devices. Had it read only a part, "tablet" could be missing.
  EXPECT_EQ(tr_test::read_file(file),
            tr_core::json::write(Json{{"tablet", subscription("https://fcm.googleapis.com/t")}}));
}

// ---- Sending, in namespaces of the test's own ------------------------------------------------------------------

// The host names of the subscriptions below, each one of the four services or a subdomain of one.
const std::vector<std::string> kHosts = {"fcm.googleapis.com", "updates.push.services.mozilla.com",
                                         "web.push.apple.com", "wns2-par02p.notify.windows.com"};

// New network and mount namespaces for this process, where only loopback is up, /etc/hosts sends the hosts above to
// 127.0.0.1 and the system's CA bundle is a test CA's. Made once, before the test starts a thread (threads get the
// namespaces of the thread that starts them).
class Lab {
 public:
  // The static is built at the first call and lives until the process ends. The constructor keeps
  // a failure in `why_` rather than throwing it, since a static whose constructor throws is built
  // again at the next call, which would unshare a second time. The process never leaves the
  // namespaces, so later tests in it run there too.
  static const Lab& get() {
    static const Lab lab;
    return lab;
  }
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  fs::path cert() const { return dir_ / "service.pem"; }
  fs::path key() const { return dir_ / "service.key"; }

 private:
  // The order matters: the namespaces come first so that nothing below reaches the host's network
  // or mounts, and the files are made before they are bound over the system's. Each failure sets
  // `why_` and leaves the remaining steps undone.
  Lab() {
    if (::geteuid() != 0) {
      why_ = "not root: cannot make network and mount namespaces";
      return;
    }
    // A new mount namespace can still share mount events with the one it was copied from. Making
    // every mount private keeps the binds below from showing up on the host. The `||` matters as
    // well: if `unshare` fails, the mount call must not run, because it would act on the host's
    // own mounts.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = "cannot make namespaces: " + tr_core::os_error(errno);
      return;
    }
    // The socket carries no traffic and serves only as a handle for the ioctls. It must be opened
    // after `unshare`, since a socket belongs to the network namespace it was made in.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    // Loopback starts out down in a new network namespace. The flags are read first so that
    // setting IFF_UP keeps the others; that middle step is never zero and so never ends the chain
    // itself.
    const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP) &&
                    ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) ::close(s);
    if (!up) {
      why_ = "cannot bring loopback up";
      return;
    }
    const std::string d = dir_.path().string();
    // Gives "DNS:fcm.googleapis.com,DNS:updates.push.services.mozilla.com" and so on. TLS clients
    // match the host against these alternative names, so one certificate serves all the hosts.
    std::string names;
    for (const auto& h : kHosts) names += (names.empty() ? "DNS:" : ",DNS:") + h;
    tr_test::write_file(dir_ / "ext.cnf", "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\n");
    // Each step needs the files of those before it: first the self-signed CA, then the service's
    // key and request, then the certificate that the CA signs with the names from ext.cnf.
    // `-nodes` leaves the keys without a passphrase, so openssl doesn't stop to ask for one.
    const std::vector<std::vector<std::string>> steps = {
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Tallowreach test CA"},
        {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
         d + "/service.key", "-out", d + "/service.csr", "-subj", "/CN=push service"},
        {"/usr/bin/openssl", "x509", "-req", "-in", d + "/service.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-out", d + "/service.pem", "-days", "2", "-extfile", d + "/ext.cnf"},
    };
    for (const auto& argv : steps) {
      auto r = tr_test::run(argv);
      if (r.status != 0) {
        why_ = "openssl failed: " + r.err;
        return;
      }
    }
    // The bind hides the whole of the real hosts file, so `localhost` has to be named again here.
    std::string hosts = "127.0.0.1 localhost";
    for (const auto& h : kHosts) hosts += " " + h;
    tr_test::write_file(dir_ / "hosts", hosts + "\n");
    // Binding a file over another leaves the real one unchanged and shows only in this mount
    // namespace. The target must exist: on a system without a CA bundle at this path the mount
    // fails and the sending tests are skipped.
    for (const auto& [from, to] : {std::pair{dir_ / "hosts", fs::path("/etc/hosts")},
                                   std::pair{dir_ / "ca.pem", fs::path("/etc/ssl/certs/ca-certificates.crt")}}) {
      if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        why_ = "cannot bind " + to.string() + ": " + tr_core::os_error(errno);
        return;
      }
    }
  }
  tr_test::TempDir dir_;
  std::string why_;
};

fs::path web_push_dir() { return tr_test::source_dir() / "third_party/web-push"; }

// The fake push service with its subscriptions' keys.
class Service {
 public:
  // The arguments are evaluated before the process starts, so the `Lab` exists by then and the
  // child inherits its namespaces. The constructor returns only after the "ready" line, so a test
  // can send at once.
  explicit Service(int count)
      : process_({kNode, (tr_test::source_dir() / "libs/tr-remote/tests/fake_push_service.mjs").string(),
                  web_push_dir().string(), Lab::get().cert().string(), Lab::get().key().string(),
                  std::to_string(count)}) {
    const std::string keys = process_.line_starting("subscriptions ");
    if (keys.empty()) throw std::runtime_error("the push service gave no keys");
    // 14 is the length of "subscriptions " with its space; the rest of the line is a JSON array
    // indexed by subscription.
    keys_ = tr_core::json::parse(keys.substr(14));
    if (process_.line_starting("ready").empty()) throw std::runtime_error("the push service did not start");
  }
  // A subscription with the keys of the service's subscription `index`, at the endpoint.
  Json subscription(int index, const std::string& endpoint) const {
    // The `::` is needed because this method hides the free function of the same name.
    return ::subscription(endpoint, keys_.at(index).at("p256dh").get<std::string>(),
                          keys_.at(index).at("auth").get<std::string>());
  }
  // The next request the service received.
  Json next() {
    // Thirty seconds is longer than the fifteen after which a silent service is given up, so the
    // request that follows a hanging one is still caught.
    const std::string line = process_.line_starting("request ", std::chrono::seconds(30));
    if (line.empty()) throw std::runtime_error("no request came");
    return tr_core::json::parse(line.substr(8));
  }

 private:
  tr_test::Background process_;
  Json keys_;
};

// A home with a running sync node on loopback, relays off.
struct Device {
  explicit Device(std::string name) {
    tr_core::config::SyncConfig settings;
    settings.relay = false;
    settings.device_name = std::move(name);
    store = std::make_shared<tr_sync::SharedStore>(tr_core::store::Store::open(dir / "tallowreach.db"));
    node = tr_sync::Node::start(dir.path(), {.settings = settings, .store = store});
  }
  const std::string& id() const { return node->id(); }
  // Pairs the other device with this one, over 127.0.0.1.
  void pair(Device& other) const {
    auto invite = node->invite();
    invite.addr = tr_net::EndpointAddr{node->endpoint()->id(), {}};
    invite.addr.addrs.insert(tr_net::SocketAddr::v4({127, 0, 0, 1}, node->endpoint()->bound_sockets().front().port));
    other.node->join(invite);
  }
  // Members are destroyed in reverse order, so this device lets go of the node and then the store
  // before the directory under them is removed.
  tr_test::TempDir dir;
  std::shared_ptr<tr_sync::SharedStore> store;
  std::shared_ptr<tr_sync::Node> node;
};

// `at_mac` says whether the user is at the computer; the tests expect a push only when it is
// false.
Ordered notify(const std::string& id, const std::string& title, const std::string& body, bool at_mac) {
  return Ordered{{"type", "notify"}, {"id", id},          {"title", title},
                 {"body", body},     {"reason", "asked"}, {"at_mac", at_mac}};
}

// The push task on a thread of the test's, fed by a channel of its own; it ends when the channel closes.
class PushTask {
 public:
  // The receiver is made in the capture, on the constructing thread. An event sent right after the
  // constructor returns therefore isn't lost, even if the new thread hasn't run yet.
  PushTask(std::shared_ptr<Push> push, tr_sync::Trust trust) : events_(tr_core::broadcast::channel<Ordered>(16)) {
    thread_ = std::thread([push = std::move(push), trust = std::move(trust), rx = events_->subscribe()]() mutable {
      push->run(trust, rx);
    });
  }
  ~PushTask() {
    // Dropping the only sender closes the channel, which ends `run`. It must come before the join,
    // which would otherwise wait forever; the sender is an optional so that it can be dropped
    // here.
    events_.reset();
    thread_.join();
  }
  PushTask(const PushTask&) = delete;
  PushTask& operator=(const PushTask&) = delete;
  void send(Ordered event) { events_->send(std::move(event)); }

 private:
  std::optional<tr_core::broadcast::Sender<Ordered>> events_;
  std::thread thread_;
};

class PushSend : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing web-push is a failure because a setup step can install it, while a machine where
    // the namespaces can't be made only skips. In both cases the test body doesn't run.
    if (!fs::exists(web_push_dir() / "node_modules/web-push/package.json"))
      FAIL() << "no web-push in " << web_push_dir() << " (scripts/bootstrap --test installs it)";
    if (!Lab::get().ok()) GTEST_SKIP() << Lab::get().why();
  }
  // Reads the file itself, so the tests check what was written to disk and not what `Push` holds
  // in memory.
  Json stored() const { return tr_core::json::parse(tr_test::read_file(home_ / "push/subscriptions.json")); }
  tr_test::TempDir home_;
};

TEST_F(PushSend, ANotifyEventAwayFromThisComputerReachesEachPairedPhoneEncryptedAndSigned) {
  Service service(4);
  Device desktop("desktop");
  Device phone("phone");
  Device tablet("tablet");
  Device old("old");
  desktop.pair(phone);
  desktop.pair(tablet);
  desktop.pair(old);
  desktop.node->revoke(old.id());
  auto push = Push::open(home_ / "push");
  const std::string unpaired(64, '0');  // first in the map's order
  // This device sorts before the others, so if it were sent to, "/3" would be the first request
  // and the first path check below would fail.
  push->subscribe(unpaired, service.subscription(3, "https://" + kHosts[3] + "/3"));
  push->subscribe(old.id(), service.subscription(2, "https://" + kHosts[2] + "/2"));
  push->subscribe(phone.id(), service.subscription(0, "https://" + kHosts[0] + "/0"));
  push->subscribe(tablet.id(), service.subscription(1, "https://" + kHosts[1] + "/1"));
  // A proxy named in the environment is not used for push requests.
  tr_test::EnvGuard proxy("https_proxy", "http://127.0.0.1:9");
  // The guards are set before the task starts. Nothing listens on that port in the namespace, so a
  // request that went through the proxy would never reach the service.
  tr_test::EnvGuard all_proxy("ALL_PROXY", "http://127.0.0.1:9");

  auto events = tr_core::broadcast::channel<Ordered>(16);
  Push::spawn(push, desktop.node->trust(), events.subscribe());
  // This event and the next one must cause no request. They go first, so a push for either would
  // arrive before the expected ones and fail the plaintext check.
  events.send(Ordered{{"type", "title"}, {"id", "s1"}, {"title", "Not sent"}});
  events.send(notify("s1", "Not sent", "the user is here", true));
  events.send(notify("s1", "Tests", "All 12 passed \u2713 \"quoted\"", false));

  // The paired devices in the map's order, one request after the other.
  std::map<std::string, int> paired = {{phone.id(), 0}, {tablet.id(), 1}};
  for (const auto& [device, index] : paired) {
    const Json r = service.next();
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/" + std::to_string(index));
    EXPECT_EQ(r["host"], kHosts[static_cast<std::size_t>(index)]);
    EXPECT_EQ(r["error"], nullptr);
    EXPECT_EQ(r["plaintext"], R"({"body":"All 12 passed )"
                              "\u2713"
                              R"( \"quoted\"","id":"s1","reason":"asked","title":"Tests"})");
    const Json& h = r["headers"];
    EXPECT_EQ(h["ttl"], "3600");
    EXPECT_EQ(h["urgency"], "high");
    EXPECT_EQ(h["content-encoding"], "aes128gcm");
    EXPECT_EQ(h["content-type"], "application/octet-stream");
    EXPECT_EQ(h["content-length"], std::to_string(r["length"].get<int>()));
    const Json& v = r["vapid"];
    EXPECT_EQ(v["parsed"], true);
    EXPECT_EQ(v["verified"], true);
    EXPECT_EQ(v["k"], push->public_key());
    EXPECT_EQ(v["header"], Json({{"alg", "ES256"}, {"typ", "JWT"}}));
    // The audience is the origin of the endpoint only, without the path, so it differs from one
    // service to the next.
    EXPECT_EQ(v["claims"]["aud"], "https://" + kHosts[static_cast<std::size_t>(index)]);
    EXPECT_EQ(v["claims"]["sub"], TR_PUSH_CONTACT);
    const auto exp = v["claims"]["exp"].get<std::int64_t>();
    const auto now = r["now"].get<std::int64_t>();
    EXPECT_GT(exp, now);
    EXPECT_LE(exp, now + 3600);
  }
  // The next event is handled once this one is done: only the paired devices are left, and only they were sent to.
  events.send(notify("s2", "Again", "b", false));
  for (const auto& [device, index] : paired) EXPECT_EQ(service.next()["path"], "/" + std::to_string(index));
  EXPECT_EQ(stored(), Json({{phone.id(), service.subscription(0, "https://" + kHosts[0] + "/0")},
                            {tablet.id(), service.subscription(1, "https://" + kHosts[1] + "/1")}}));
}

// A desktop with two paired devices, named in the map's order.
struct TwoDevices {
  TwoDevices() {
    desktop.pair(a);
    desktop.pair(b);
  }
  Device desktop{"desktop"};
  Device a{"a"};
  Device b{"b"};
  // Initialised from `a` and `b`, so it and `second` must stay declared after them. The ids are
  // random, so either device may turn out to be the first.
  const std::string first = std::min(a.id(), b.id());
  const std::string second = std::max(a.id(), b.id());
};

TEST_F(PushSend, NotFoundAndGoneRemoveASubscriptionAndOtherAnswersKeepIt) {
  Service service(2);
  const TwoDevices devices;
  const std::string& first = devices.first;
  const std::string& second = devices.second;
  // The device first in the map's order is answered with the status; the second shows the first is done.
  auto push = Push::open(home_ / "push");
  // Declared after the service and the devices and so destroyed before them: the thread is joined
  // while everything it uses still exists.
  PushTask events(push, devices.desktop.node->trust());
  for (int status : {201, 404, 410, 413, 429, 500}) {
    SCOPED_TRACE(status);
    // The last part of the path names the status wanted: "/0/404" is answered with 404, which the
    // service also reports in its request line.
    const Json answered = service.subscription(0, "https://" + kHosts[0] + "/0/" + std::to_string(status));
    // Subscribed again in each round, because a 404 or 410 in the round before has removed it.
    push->subscribe(first, answered);
    push->subscribe(second, service.subscription(1, "https://" + kHosts[0] + "/1"));
    events.send(notify("s", "t", "b", false));
    const Json r = service.next();
    EXPECT_EQ(r["status"], status);
    EXPECT_EQ(r["error"], nullptr);
    EXPECT_EQ(service.next()["path"], "/1");
    // Only 404 and 410 say that the subscription is gone. 413, 429 and 500 can pass, so those keep
    // it just as 201 does.
    EXPECT_EQ(stored().contains(first), status != 404 && status != 410);
  }
}

// The status decides, as soon as it comes: a body that does not end holds nothing up, and a 410 after a 500 on the
// same subscription removes it.
TEST_F(PushSend, TheStatusDecidesAtOnceWhateverTheBody) {
  Service service(2);
  const TwoDevices devices;
  const std::string& first = devices.first;
  auto push = Push::open(home_ / "push");
  PushTask events(push, devices.desktop.node->trust());
  // The path lists the answers in order: the first request gets 500 and the second 410. The second
  // round adds `!` to each status, and the expectations stay the same.
  for (const char* statuses : {"500,410", "500!,410!"}) {
    SCOPED_TRACE(statuses);
    const std::string path = std::string("/0/") + statuses;
    push->subscribe(first, service.subscription(0, "https://" + kHosts[0] + path));
    push->subscribe(devices.second, service.subscription(1, "https://" + kHosts[0] + "/1"));
    for (int status : {500, 410}) {
      SCOPED_TRACE(status);
      // The device is not subscribed again between the two events, so the 410 must remove the very
      // subscription that the 500 left in place.
      events.send(notify("s", "t", "b", false));
      const Json r = service.next();
      EXPECT_EQ(r["path"], path);
      EXPECT_EQ(r["status"], status);
      EXPECT_EQ(r["error"], nullptr);
      const auto answered = std::chrono::steady_clock::now();
      EXPECT_EQ(service.next()["path"], "/1");
      // `next` would wait up to 30 seconds, so the time needs a check of its own. Five seconds
      // lies well below the fifteen of the request's time limit, so waiting for that limit would
      // fail here.
      EXPECT_LT(std::chrono::steady_clock::now() - answered, std::chrono::seconds(5));
    }
    EXPECT_FALSE(stored().contains(first));
  }
}

TEST_F(PushSend, AServiceThatDoesNotAnswerIsLeftAfterFifteenSecondsAndKeepsItsSubscription) {
  Service service(2);
  const TwoDevices devices;
  const std::string& first = devices.first;
  auto push = Push::open(home_ / "push");
  push->subscribe(first, service.subscription(0, "https://" + kHosts[2] + "/0/hang"));
  push->subscribe(devices.second, service.subscription(1, "https://" + kHosts[2] + "/1"));
  PushTask events(push, devices.desktop.node->trust());
  events.send(notify("s", "t", "b", false));
  EXPECT_EQ(service.next()["path"], "/0/hang");
  // The clock starts when the test sees the request, a little after the sender began to wait, so
  // the lower bound is 14 seconds and not 15. The upper bound of 25 leaves room for a slow machine
  // and still lies under the 30 that `next` waits.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(service.next()["path"], "/1");
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_GE(waited, std::chrono::seconds(14));
  EXPECT_LT(waited, std::chrono::seconds(25));
  // A timeout says nothing about the subscription itself, so it stays for the next event, as after
  // a 500.
  EXPECT_TRUE(stored().contains(first));
}

}  // namespace
