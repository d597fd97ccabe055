// The updater: minisign signatures, version precedence, the manifest, the
// update archive, replacing the installed program, and the commands against a
// local update server.
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "serving.hpp"
#include "tr_core/base/error.hpp"
#include "tr_core/version.hpp"
#include "tr_test.hpp"
#include "update_signing.hpp"
#include "window/updater.hpp"

namespace {
namespace updater_test {

namespace fs = std::filesystem;
namespace updater = tr_desktop_lib::updater;
using tr_core::json::Value;
using tr_desktop_lib::SemanticVersion;

// Tests the updater from its parts up to its commands: signature and key parsing, version order,
// the manifest, the archive, and the replacement of two program files. The command tests then run
// the whole path against a loopback server: a check yields an offer with an id, a download takes
// that id and verifies the artifact, and an install uses the downloaded bytes. Signing keys are
// made per test and the installed program lives in a temporary folder. Expected errors are
// compared as text, through a helper that turns an exception into its message chain.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return tr_core::Error::from(e).chain();
  }
  return "no failure";
}

// Decoded data is shorter than its Base64 text, so a buffer of the text's length is large enough.
// It is then cut to the length that libsodium reports.
std::string from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t length = 0;
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(length);
  return out;
}

// The file's lines with one of them replaced.
std::string with_line(const std::string& file, size_t index, const std::string& line) {
  std::vector<std::string> lines;
  // Expects the file to end in a newline, since each step moves to the character after the newline
  // just found.
  for (size_t at = 0; at < file.size();) {
    size_t nl = file.find('\n', at);
    lines.push_back(file.substr(at, nl - at));
    at = nl + 1;
  }
  // `at` throws for an index past the last line, so a wrong index fails the test instead of
  // leaving the file unchanged.
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Writes the id from its last byte to its first, as the updater's messages do: bytes 01 02 03 04
// 05 06 07 08 give "0807060504030201".
std::string id_text(const std::array<std::uint8_t, 8>& id) {
  std::string out;
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[static_cast<size_t>(i)]);
  return out;
}

TEST(UpdateSignatureTest, VerifiesOnlyWhatTheConfiguredKeySigned) {
  tr_test::SigningKey key, other, same_id;
  // A different key pair with the same id. It gets past the comparison of ids, so the signature
  // check itself has to refuse it.
  same_id.id = key.id;
  const updater::PublicKey pub = updater::parse_public_key(key.public_setting());
  const std::string data = "the new program";
  const std::string good = key.sign(data);
  // The plain signature relabelled as prehashed: it then covers the hash, which it does not.
  std::string relabelled =
      from_base64(good.substr(good.find('\n') + 1, good.find('\n', good.find('\n') + 1) - good.find('\n') - 1));
  // The first two bytes of the decoded line name the algorithm. Changing them leaves the id and
  // the signature bytes as they were.
  relabelled.replace(0, 2, "ED");
  const std::string not_verified = "the update's signature does not verify against the updater's key";
  struct Case {
    const char* what;
    std::string data, signature, error;
  };
  // An empty error means that the signature must verify. A changed trusted comment has its own
  // message because the signature over the data still holds there; the global signature is the one
  // that fails. The data is compared with the key's id first, so another key is reported by both
  // ids.
  const Case cases[] = {
      {"signed", data, good, ""},
      {"signed prehashed", data, key.sign(data, true), ""},
      {"artifact changed", data + ".", good, not_verified},
      {"prehashed artifact changed", "The new program", key.sign(data, true), not_verified},
      {"plain signature read as prehashed", data, with_line(good, 1, tr_test::base64(relabelled)), not_verified},
      {"trusted comment changed", data, with_line(good, 2, "trusted comment: timestamp:1800000000"),
       "the update signature's trusted comment does not verify against the updater's key"},
      {"another key", data, other.sign(data),
       fmt::format("the update is signed with the key {}, not with the updater's key {}", id_text(other.id),
                   id_text(key.id))},
      {"another key under the same id", data, same_id.sign(data), not_verified},
      {"not a signature file", data, "signed, honestly\n",
       "the update's signature is not a minisign signature: it needs a comment, the signature, a trusted comment and "
       "the global signature"},
      {"signature line cut", data, with_line(good, 1, "RWQ="),
       "the update's signature is not a minisign signature: its signature line is not one"},
  };
  for (const auto& c : cases) {
    // On success `verify` returns the trusted comment without its "trusted comment: " prefix.
    if (c.error.empty())
      EXPECT_EQ(updater::verify(pub, c.data, c.signature), "timestamp:1700000000\tfile:update.tar") << c.what;
    else
      EXPECT_EQ(failure([&] { updater::verify(pub, c.data, c.signature); }), c.error) << c.what;
  }
}

// The setting is the Base64 of a whole key file: a comment line, then a key line that is Base64
// again. The failing cases go wrong at one layer after the other.
TEST(UpdateSignatureTest, PublicKeyMustBeAMinisignKeyFile) {
  tr_test::SigningKey key;
  updater::PublicKey pub = updater::parse_public_key(key.public_setting());
  EXPECT_EQ(pub.id, key.id);
  EXPECT_EQ(pub.key, key.public_key);
  // A key line decodes to 42 bytes: 2 for the algorithm, 8 for the id and 32 for the key. "Xy"
  // with 40 more bytes has the right length but the wrong algorithm; "Ed" with 8 more has the
  // right algorithm but no key.
  const std::pair<std::string, std::string> cases[] = {
      {"not base64!", "it is not Base64 text"},
      {tr_test::base64("one line only\n"), "it has no comment line and key line"},
      {tr_test::base64("untrusted comment: key\n" + tr_test::base64("Xy" + std::string(40, 'k')) + "\n"),
       "its key line is not an Ed25519 key with its id"},
      {tr_test::base64("untrusted comment: key\n" + tr_test::base64("Ed" + std::string(8, 'i')) + "\n"),
       "its key line is not an Ed25519 key with its id"},
  };
  for (const auto& [setting, why] : cases)
    EXPECT_EQ(failure([&] { updater::parse_public_key(setting); }),
              "the updater's public key is not a minisign public key: " + why)
        << setting;
}

TEST(UpdateVersionTest, ComparesBySemanticVersionPrecedence) {
  struct Case {
    const char *a, *b;
    int order;
  };
  // The pairs are picked so that a plain text comparison would get some wrong: "0.1.10" is above
  // "0.1.9", and "beta.2" is below "beta.11". A pre-release is below its release, and what follows
  // a plus sign does not count.
  const Case cases[] = {
      {"0.1.4", "0.1.5", -1},
      {"0.1.10", "0.1.9", 1},
      {"0.2.0", "0.1.99", 1},
      {"2.0.0", "10.0.0", -1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"1.0.0-rc.1+a", "1.0.0-rc.1+b", 0},
      {"0.1.4", "0.1.4", 0},
  };
  for (const auto& c : cases) {
    auto a = SemanticVersion::parse(c.a), b = SemanticVersion::parse(c.b);
    EXPECT_EQ(updater::compare(a, b), c.order) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, so both directions of each pair are covered;
    // for equal versions it is 0 again.
    EXPECT_EQ(updater::compare(b, a), -c.order) << c.b << " vs " << c.a;
  }
}

// Builds a manifest with one entry, for the platform the updater was built for. The signature goes
// in exactly as given, so a caller that wants it to verify must pass the Base64 of the signature
// file.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return Value{{"version", version},
               {"notes", "Faster start"},
               {"pub_date", "2026-12-01T10:00:00Z"},
               {"platforms", {{updater::kPlatform, {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

TEST(UpdateManifestTest, ReadsTheOfferForThisPlatform) {
  updater::Update u = updater::parse_manifest(manifest("1.2.3-rc.1", "https://u.example/a.tar", "c2ln"));
  EXPECT_EQ(u.version.to_string(), "1.2.3-rc.1");
  EXPECT_EQ(u.notes, "Faster start");
  EXPECT_EQ(u.pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(u.url, "https://u.example/a.tar");
  // The signature text is handed on as it stands. Reading a manifest does not judge it; that
  // happens once the artifact is there.
  EXPECT_EQ(u.signature, "c2ln");

  const std::string platform = updater::kPlatform;
  // Each text gets one step further than a simpler one before it fails. The case with `notes` set
  // to 5 also has no entry for this platform, so its message shows that the notes are checked
  // first.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "the update manifest is not a JSON object"},
      {"[]", "the update manifest is not a JSON object"},
      {"{}", "the update manifest has no \"version\""},
      {R"({"version": 2})", "the update manifest's \"version\" is not text"},
      {R"({"version": "two"})", "the update manifest's version `two` is not a semantic version"},
      {R"({"version": "1.0.0", "notes": 5, "platforms": {}})", "the update manifest's \"notes\" is not text"},
      {R"({"version": "1.0.0"})", "the update manifest has no \"platforms\" object"},
      {R"({"version": "1.0.0", "platforms": {"plan9-mips": {}}})",
       "the update manifest offers nothing for " + platform},
      {R"({"version": "1.0.0", "platforms": {")" + platform + R"(": "https://u.example"}})",
       "the update manifest's entry for " + platform + " is not an object"},
      {R"({"version": "1.0.0", "platforms": {")" + platform + R"(": {"url": "https://u.example"}}})",
       "the update manifest has no \"signature\" for " + platform},
      {R"({"version": "1.0.0", "platforms": {")" + platform + R"(": {"url": 1, "signature": "x"}}})",
       "the update manifest's \"url\" for " + platform + " is not text"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(failure([&] { updater::parse_manifest(text); }), error) << text;
}

TEST(UpdateArchiveTest, HoldsExactlyTheTwoProgramFiles) {
  using tr_test::TarMember;
  std::string big(70000, 'x');
  // The members may come in either order, and a leading "./" is accepted. The 70000 bytes take up
  // many tar blocks of 512 bytes, so the size field has to be read correctly.
  updater::Program p = updater::unpack(tr_test::tar({{"tallowreach-desktop.so", "module"}, {"./tallowreach", big}}));
  EXPECT_EQ(p.executable, big);
  EXPECT_EQ(p.shell_module, "module");

  std::string good = tr_test::tar({{"tallowreach", "exe"}, {"tallowreach-desktop.so", "module"}});
  std::string damaged = good;
  damaged[3] = 'X';  // in the first name, under the checksum
  // An archive must hold both files once, as regular files, and nothing else; type '2' is a
  // symbolic link in tar. The good archive has 512 bytes of header and 512 of padded content for
  // the first file. Cutting at 600 therefore ends inside that content, and cutting at 1536 ends
  // just after the second header, before its data.
  const std::pair<std::string, std::string> cases[] = {
      {tr_test::tar({{"tallowreach", "exe"}}), "the update's archive has no tallowreach-desktop.so"},
      {tr_test::tar({{"tallowreach-desktop.so", "m"}}), "the update's archive has no tallowreach"},
      {tr_test::tar({{"tallowreach", "exe"}, {"tallowreach-desktop.so", "m"}, {"../evil", "x"}}),
       "the update's archive holds ../evil; it may hold only tallowreach and tallowreach-desktop.so"},
      {tr_test::tar({{"tallowreach", "/bin/sh", '2'}, {"tallowreach-desktop.so", "m"}}),
       "the update's archive holds tallowreach, which is not a regular file"},
      {tr_test::tar({{"tallowreach", "a"}, {"tallowreach", "b"}, {"tallowreach-desktop.so", "m"}}),
       "the update's archive holds tallowreach twice"},
      {good.substr(0, 600), "the update's archive is cut short"},
      {good.substr(0, 1024 + 512), "the update's archive is cut short"},
      {damaged, "the update's archive is damaged"},
      {"", "the update's archive is cut short"},
  };
  for (const auto& [archive, error] : cases) EXPECT_EQ(failure([&] { updater::unpack(archive); }), error) << error;
}

TEST(UpdateArchiveTest, ReadsWhatTarWrites) {
  tr_test::TempDir dir;
  fs::create_directories(dir / "files");
  // 1500 is not a multiple of 512: the content fills 3 blocks, or 1536 bytes, and the reader must
  // skip 36 bytes of padding to find the second header.
  tr_test::write_file(dir / "files" / "tallowreach", std::string(1500, 'e'));
  tr_test::write_file(dir / "files" / "tallowreach-desktop.so", "module");
  for (const char* format : {"gnu", "ustar", "posix"}) {
    fs::path archive = dir / (std::string(format) + ".tar");
    // Uses the system's tar, so the reader is also tried on archives that the test's own writer
    // did not make. Changing to the folder first keeps the member names bare, as the updater
    // requires.
    const auto tar = tr_test::run({"/usr/bin/env", "tar", fmt::format("--format={}", format), "-cf", archive.string(),
                                   "-C", (dir / "files").string(), "tallowreach", "tallowreach-desktop.so"});
    ASSERT_EQ(tar.status, 0) << tar.err;
    std::string text = tr_test::read_file(archive);
    if (std::string(format) == "posix") {
      // Extended headers are not file members: such an archive is refused, not misread.
      EXPECT_EQ(failure([&] { updater::unpack(text); }),
                "the update's archive has extended headers; it must be a plain ustar or GNU tar archive");
      continue;
    }
    updater::Program p = updater::unpack(text);
    EXPECT_EQ(p.executable, std::string(1500, 'e')) << format;
    EXPECT_EQ(p.shell_module, "module") << format;
  }
}

// An installed program in a folder of its own.
struct Installed {
  Installed() {
    fs::create_directories(dir.path());
    tr_test::write_file(where.executable, "old program");
    tr_test::write_file(where.shell_module, "old module");
    // The two files get different modes, so a test can tell whether an install kept each file's
    // own mode or gave both the same.
    fs::permissions(where.executable, fs::perms(0750));
    fs::permissions(where.shell_module, fs::perms(0644));
  }
  // Lists every name in the folder, which makes temporary or backup files left by an install show
  // up.
  std::set<std::string> files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.insert(e.path().filename().string());
    return out;
  }
  tr_test::TempDir dir;
  // Built from `dir`, so it must stay declared after it.
  updater::Installation where{dir / "tallowreach", dir / "tallowreach-desktop.so"};
};

TEST(UpdateInstallTest, ReplacesBothFilesKeepingTheirModes) {
  Installed app;
  updater::install(app.where, {"new program", "new module"});
  EXPECT_EQ(tr_test::read_file(app.where.executable), "new program");
  EXPECT_EQ(tr_test::read_file(app.where.shell_module), "new module");
  EXPECT_EQ(fs::status(app.where.executable).permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(app.where.shell_module).permissions(), fs::perms(0644));
  // Nothing but the two program files may remain after a successful install.
  EXPECT_EQ(app.files(), (std::set<std::string>{"tallowreach", "tallowreach-desktop.so"}));
}

TEST(UpdateInstallTest, KeepsTheInstalledProgramWhenTheExecutableCannotBeReplaced) {
  Installed app;
  // A folder with something in it where the executable should go: renaming onto it fails.
  fs::remove(app.where.executable);
  // The folder is filled because a rename can replace an empty folder in some cases, but only by
  // another folder; the content also lets the test see that it was left alone.
  fs::create_directories(app.where.executable / "inside");
  std::string error = failure([&] { updater::install(app.where, {"new program", "new module"}); });
  // Compares just the start of the message, since the rest is the system's own reason for the
  // failure.
  EXPECT_EQ(error.rfind("cannot replace " + app.where.executable.string() + ": ", 0), 0u) << error;
  // The two files belong together, so when the executable can't be replaced the module must still
  // be the old one.
  EXPECT_EQ(tr_test::read_file(app.where.shell_module), "old module");
  EXPECT_TRUE(fs::is_directory(app.where.executable / "inside"));
  EXPECT_EQ(app.files(), (std::set<std::string>{"tallowreach", "tallowreach-desktop.so"}));
}

// A loopback update server: the manifest and the artifact under fixed paths.
struct UpdateServer {
  UpdateServer() {
    server.Get("/updates/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      res.status = manifest_status;
      res.set_content(manifest_text, "application/json");
    });
    server.Get("/download/update.tar", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(artifact, "application/x-tar");
    });
    // The port has to be known before a test calls `url`, which puts it into the manifest and the
    // settings.
    port = server.bind_to_any_port("127.0.0.1");
    serving.emplace(server);
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
  // Offers the artifact as the given version, signed with the given signature file.
  void offer(const std::string& version, const std::string& bytes, const std::string& signature_file) {
    artifact = bytes;
    // The manifest carries the whole signature file as Base64, so its line breaks fit in one JSON
    // text.
    manifest_text = manifest(version, url("/download/update.tar"), tr_test::base64(signature_file));
  }
  tr_desktop_lib::Context context(const std::string& pubkey) const {
    return tr_desktop_lib::build_context({.endpoint = "https://t.example"},
                                         tr_core::config::UpdaterConfig{url("/updates/latest.json"), pubkey});
  }

  httplib::Server server;
  int port = 0;
  int manifest_status = 200;
  // Counts requests for the manifest, not for the artifact. It is atomic because the handler
  // raises it while the test may read it from another thread.
  std::atomic<int> requests{0};
  std::string manifest_text, artifact;
  // Last, so that it stops before what the handlers use goes.
  std::optional<tr_test::Serving> serving;
};

TEST(UpdaterCommandsTest, ChecksTheManifestAgainstTheRunningVersion) {
  UpdateServer server;
  tr_test::SigningKey key;
  auto context = server.context(key.public_setting());
  // Reads the server's present manifest on each call, so a test can change the offer or the status
  // between two checks. The empty second argument means that no events are received.
  auto check = [&] { return updater::run(context, {}, "plugin:updater|check", "check", Value::object()); };

  // An offer counts only when its version is above the running one. The same version gives null,
  // and so does its "-rc.1", which ranks below the release.
  server.offer(tr_core::kVersion, "same", key.sign("same"));
  EXPECT_EQ(check(), Value(nullptr));
  server.offer(std::string(tr_core::kVersion) + "-rc.1", "older", key.sign("older"));
  EXPECT_EQ(check(), Value(nullptr));

  // The running version has to be below 0.2.0 for this to be an offer.
  server.offer("0.2.0", "newer", key.sign("newer"));
  Value offer = check();
  ASSERT_TRUE(offer.is_object()) << offer.dump();
  EXPECT_EQ(offer["version"], "0.2.0");
  EXPECT_EQ(offer["currentVersion"], tr_core::kVersion);
  EXPECT_EQ(offer["body"], "Faster start");
  EXPECT_EQ(offer["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(offer["rawJson"], tr_core::json::parse(server.manifest_text));
  // The later download and install calls name the offer by this id.
  EXPECT_TRUE(offer["rid"].is_number_unsigned());

  server.manifest_status = 404;
  // An error status is a failure with the address in it, so it can't be taken for "no update",
  // which is null.
  EXPECT_EQ(failure(check), fmt::format("the update server answered 404 for {}", server.url("/updates/latest.json")));

  // Plain http is accepted for the loopback server above but refused for another host, and the
  // refusal comes from the address itself.
  auto remote = tr_desktop_lib::build_context(
      {.endpoint = "https://t.example"},
      tr_core::config::UpdaterConfig{"http://updates.example/updates/latest.json", key.public_setting()});
  EXPECT_EQ(failure([&] { updater::run(remote, {}, "plugin:updater|check", "check", Value::object()); }),
            "the updater fetches only https addresses, not http://updates.example/updates/latest.json");
}

TEST(UpdaterCommandsTest, WithoutAnUpdateSourceNothingIsAskedAndThePackageManagerIsNamed) {
  UpdateServer server;
  tr_test::SigningKey key;
  server.offer("0.2.0", "newer", key.sign("newer"));
  using tr_core::config::UpdaterConfig;
  // Neither value, the endpoint alone, and the key alone: both must be set for an update source to
  // count. The second case points at a running server, so the count of 0 below shows that it was
  // not contacted.
  for (const auto& settings : {UpdaterConfig{}, UpdaterConfig{server.url("/updates/latest.json"), std::nullopt},
                               UpdaterConfig{std::nullopt, key.public_setting()}}) {
    auto context = tr_desktop_lib::build_context({}, settings);
    EXPECT_EQ(failure([&] { updater::run(context, {}, "plugin:updater|check", "check", Value::object()); }),
              "updates come from the package manager: no update source is set ([updater] endpoint and pubkey in "
              "config.toml)");
  }
  EXPECT_EQ(server.requests, 0);
}

TEST(UpdaterCommandsTest, DownloadsWithProgressVerifiesAndInstalls) {
  UpdateServer server;
  tr_test::SigningKey key;
  auto context = server.context(key.public_setting());
  Installed app;
  std::string artifact = tr_test::tar({{"tallowreach", std::string(300000, 'p')}, {"tallowreach-desktop.so", "m2"}});
  // Signed in the prehashed form, so this path is covered from the download to the install; other
  // command tests use the plain form.
  server.offer("0.2.0", artifact, key.sign(artifact, true));

  std::vector<std::pair<std::string, Value>> events;
  // Keeps the events in the order they come, which the checks below rely on.
  updater::Emit emit = [&](const std::string& name, const Value& payload) { events.emplace_back(name, payload); };
  Value offer = updater::run(context, emit, "plugin:updater|check", "check", Value::object());
  // `onEvent` is the caller's channel id. It comes back as `id` in every event payload.
  Value args{{"rid", offer["rid"]}, {"onEvent", 7}};
  // The last argument tells the command where the program is installed. Passing the temporary
  // folder keeps the test away from the real program.
  EXPECT_EQ(updater::run(context, emit, "plugin:updater|download_and_install", "download_and_install", args,
                         [&] { return app.where; }),
            Value(nullptr));
  EXPECT_EQ(tr_test::read_file(app.where.executable), std::string(300000, 'p'));
  EXPECT_EQ(tr_test::read_file(app.where.shell_module), "m2");

  // One Started, at least one Progress and one Finished make 3. How many Progress events come
  // depends on how the data arrives, so the number is not fixed.
  ASSERT_GE(events.size(), 3u);
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "updater-download");
    EXPECT_EQ(payload["id"], 7) << payload.dump();
  }
  EXPECT_EQ(events.front().second,
            (Value{{"event", "Started"}, {"data", {{"contentLength", artifact.size()}}}, {"id", 7}}));
  EXPECT_EQ(events.back().second, (Value{{"event", "Finished"}, {"id", 7}}));
  std::uint64_t received = 0;
  // Skips the first and the last event. The chunk lengths in between must add up to the full size
  // of the artifact, which Started announced as `contentLength`.
  for (size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].second["event"], "Progress");
    received += events[i].second["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, artifact.size());
}

TEST(UpdaterCommandsTest, RefusesAnUpdateThatDoesNotVerifyAndInstallsNothing) {
  UpdateServer server;
  tr_test::SigningKey key, stranger;
  auto context = server.context(key.public_setting());
  Installed app;
  // A well-formed archive with both files, so the signature is the one thing that can stop it from
  // being installed.
  std::string artifact = tr_test::tar({{"tallowreach", "evil"}, {"tallowreach-desktop.so", "evil"}});
  auto where = [&] { return app.where; };
  // The first signature has the right key but covers other data. The second comes from a key with
  // another id; its message goes on with both ids, so just the beginning is given here.
  const std::pair<std::string, std::string> signatures[] = {
      {key.sign(artifact + "more"), "the update's signature does not verify against the updater's key"},
      {stranger.sign(artifact), "the update is signed with the key"},
  };
  for (const auto& [signature, error] : signatures) {
    server.offer("0.3.0", artifact, signature);
    Value offer = updater::run(context, {}, "plugin:updater|check", "check", Value::object());
    Value args{{"rid", offer["rid"]}, {"onEvent", 1}};
    // A download without an install must refuse as well, so unverified data does not wait for a
    // later install.
    for (const char* command : {"download_and_install", "download"}) {
      std::string text =
          failure([&] { updater::run(context, {}, std::string("plugin:updater|") + command, command, args, where); });
      EXPECT_EQ(text.rfind(error, 0), 0u) << text;
    }
    EXPECT_EQ(tr_test::read_file(app.where.executable), "old program");
    EXPECT_EQ(tr_test::read_file(app.where.shell_module), "old module");
  }
  // An update offered from a plain http address elsewhere is not fetched at all.
  server.manifest_text = manifest("0.3.0", "http://updates.example/update.tar", tr_test::base64(key.sign(artifact)));
  // The check still succeeds, because the artifact's address is judged when it is to be fetched.
  // The signature here is valid, which leaves the address as the reason for the refusal.
  Value offer = updater::run(context, {}, "plugin:updater|check", "check", Value::object());
  std::vector<Value> events;
  EXPECT_EQ(failure([&] {
              updater::run(
                  context, [&](const std::string&, const Value& e) { events.push_back(e); },
                  "plugin:updater|download_and_install", "download_and_install",
                  Value{{"rid", offer["rid"]}, {"onEvent", 1}}, where);
            }),
            "the updater fetches only https addresses, not http://updates.example/update.tar");
  // Not even Started is sent, so the refusal comes before the download begins.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(tr_test::read_file(app.where.executable), "old program");
}

TEST(UpdaterCommandsTest, DownloadsThenInstallsInTwoSteps) {
  UpdateServer server;
  tr_test::SigningKey key;
  auto context = server.context(key.public_setting());
  Installed app;
  auto where = [&] { return app.where; };
  std::string artifact = tr_test::tar({{"tallowreach", "p3"}, {"tallowreach-desktop.so", "m3"}});
  server.offer("1.0.0", artifact, key.sign(artifact));
  Value offer = updater::run(context, {}, "plugin:updater|check", "check", Value::object());
  // The answer is an id for the downloaded data, not the data itself. The channel id is text this
  // time, so `onEvent` need not be a number.
  Value bytes = updater::run(context, {}, "plugin:updater|download", "download",
                             Value{{"rid", offer["rid"]}, {"onEvent", "c"}}, where);
  ASSERT_TRUE(bytes.is_number_unsigned()) << bytes.dump();
  EXPECT_EQ(tr_test::read_file(app.where.executable), "old program");  // downloading installs nothing

  auto install = [&](const Value& args) {
    return updater::run(context, {}, "plugin:updater|install", "install", args, where);
  };
  // A known offer is not enough: the install also needs the id of a finished download.
  EXPECT_EQ(failure([&] {
              install(Value{{"updateRid", offer["rid"]}, {"bytesRid", 999}});
            }),
            "no downloaded update is known by the id 999; download it first");
  EXPECT_EQ(failure([&] {
              install(Value{{"updateRid", "x"}, {"bytesRid", bytes}});
            }),
            "invalid args `updateRid` for command `plugin:updater|install`: invalid type: a string, expected u32");
  // Succeeds after the two refused calls above, so a failed install call with bad ids does not use
  // up the download.
  EXPECT_EQ(install(Value{{"updateRid", offer["rid"]}, {"bytesRid", bytes}}), Value(nullptr));
  EXPECT_EQ(tr_test::read_file(app.where.executable), "p3");
  EXPECT_EQ(tr_test::read_file(app.where.shell_module), "m3");
  // The downloaded update is used up.
  EXPECT_EQ(failure([&] {
              install(Value{{"updateRid", offer["rid"]}, {"bytesRid", bytes}});
            }),
            fmt::format("no downloaded update is known by the id {}; download it first", bytes.dump()));
  // Offers and downloads are looked up separately, each with its own message. This id was never
  // given out by a check, so the call fails without needing a place to install to.
  EXPECT_EQ(failure([&] {
              updater::run(context, {}, "plugin:updater|download", "download", Value{{"rid", 4242}, {"onEvent", 1}});
            }),
            "no update is known by the id 4242; check for one first");
}

}  // namespace updater_test
}  // namespace
