#pragma once
// The page that the main window shows: the program's own files, served to the
// web view through its custom scheme and to the test bridge under /page/.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tr_desktop_lib::page {

// The file at the path ("" and "index.html" are the index): its content and
// its media type; nothing when there is no such file.
std::optional<std::pair<std::string, std::string>> file(const std::string& path);

// The same file without a copy: its bytes and media type live for the process.
bool find(const std::string& path, std::string_view& data, std::string_view& mime);

}  // namespace tr_desktop_lib::page
