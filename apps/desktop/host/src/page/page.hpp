#pragma once
// The page that the main window shows: the front end's files carried in the
// executable, served to the web view through its custom scheme and to the test
// bridge under /page/. Nothing is read from disk.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tr_desktop_lib::page {

// A served file: its bytes, its media type and, for an HTML file, the
// content-security policy to send with it (empty for other files).
struct Served {
  std::string body;
  std::string mime;
  std::string policy;
};

// The decompressed file under the exact key ("/index.html", "/assets/…"), or nothing.
std::optional<std::string> get(std::string_view key);

// Every key of the table, in byte order.
std::vector<std::string_view> keys();

// The hash sources for an HTML key: every script file's, then the key's inline scripts'.
std::vector<std::string_view> hash_sources(std::string_view key);

// The key a request path names, or nothing. The path may still be
// percent-encoded and may start with "/"; one trailing "/" is dropped; an
// empty path is the index; "<path>.html" and "<path>/index.html" are tried
// after the path itself.
std::optional<std::string> resolve(std::string_view path);

// `policy` with `source` added to `directive`; the directive is added when the
// policy lacks it, and a source it already lists is not repeated.
std::string add_sources(std::string_view policy, std::string_view directive,
                        const std::vector<std::string_view>& sources);

// The policy sent with the HTML file under `key`: script-src gets 'self' and the key's hash sources.
std::string policy_for(std::string_view key, std::string_view base_policy);

// The file a request path names, decompressed, with its media type and policy.
std::optional<Served> serve(std::string_view path, std::string_view base_policy);

// The file a request path names, decompressed into a copy of its own for the
// window shell, which gives it back once the web view has read it: nothing of
// the page stays decompressed after it has loaded. Its media type lives for the
// process. Nothing when no file has the path.
struct Held {
  std::string body;
  std::string_view mime;
};
std::unique_ptr<Held> hold(std::string_view path);

}  // namespace tr_desktop_lib::page
