#include "tr_core/base/error.hpp"

#include <system_error>

namespace tr_core {

Error Error::context(std::string what) const {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  causes.push_back(message_);
  causes.insert(causes.end(), causes_.begin(), causes_.end());
  return Error(kind_, std::move(what), std::move(causes));
}

Error Error::from(const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) return *err;
  return Error(e.what());
}

std::string os_error(int err) { return std::generic_category().message(err); }

std::string Error::chain(std::string_view sep) const {
  std::string out = message_;
  for (const auto& c : causes_) {
    out += sep;
    out += c;
  }
  return out;
}

namespace {
// Appends text, continuing its further lines with `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    out += indent;
    start = nl + 1;
  }
}
}  // namespace

std::string Error::report() const {
  std::string out = "Error: ";
  out += message_;
  if (causes_.size() == 1) {
    out += "\n\nCaused by:\n    ";
    append_indented(out, causes_[0], "    ");
  } else if (causes_.size() > 1) {
    out += "\n\nCaused by:";
    for (size_t i = 0; i < causes_.size(); ++i) {
      out += fmt::format("\n{:>5}: ", i);
      append_indented(out, causes_[i], "       ");
    }
  }
  out += '\n';
  return out;
}

}  // namespace tr_core
