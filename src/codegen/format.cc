// The "$" formatter and the 17-digit printing of floating constants.
#include "codegen/format.h"

#include <charconv>
#include <stdexcept>
#include <system_error>

namespace wispen::codegen {

std::string codegen_format(std::string_view tmpl, const std::vector<std::string>& args) {
  std::size_t size = tmpl.size();
  for (const std::string& a : args) size += a.size();
  std::string out;
  out.reserve(size);
  std::size_t next = 0;
  for (char ch : tmpl) {
    if (ch != '$') {
      out.push_back(ch);
      continue;
    }
    if (next == args.size()) {
      throw std::logic_error("codegen format: too few args: " + std::string(tmpl));
    }
    out.append(args[next++]);
  }
  if (next != args.size()) {
    throw std::logic_error("codegen format: too many args: " + std::string(tmpl));
  }
  return out;
}

// std::to_chars prints as printf does in the "C" locale, whatever locale the host process set,
// so a kernel never gets a decimal comma.
std::string format_double(double x) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 17);
  if (ec != std::errc()) throw std::logic_error("codegen format: cannot print a double");
  return std::string(buf, end);
}

}  // namespace wispen::codegen
