// Source rewrites for the host compile (see source_rewrite.h). The scan works on a copy of the
// source in which comments and literals are blanked out, so that only code is matched; positions
// are the same in both.
#include "source_rewrite.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <vector>

namespace wispen::kernel_exec {
namespace {

bool ident_char(char c) {
  // The cast matters: isalnum is undefined for negative values, which a plain char holds for bytes
  // above 127 where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The source with comments and the insides of string and character literals replaced by blanks
// (line breaks kept); the quotes stay.
std::string code_only(const std::string& s) {
  std::string m = s;
  std::size_t i = 0;
  auto blank = [&](std::size_t from, std::size_t to) {
    // Line breaks survive so that the copy has the same lines as the source; the bound on m.size()
    // lets callers pass an end beyond the text.
    for (std::size_t k = from; k < to && k < m.size(); ++k)
      if (m[k] != '\n') m[k] = ' ';
  };
  while (i < s.size()) {
    if (s.compare(i, 2, "//") == 0) {
      std::size_t e = s.find('\n', i);
      // The line break itself is not part of the comment, so the scan resumes on it.
      e = e == std::string::npos ? s.size() : e;
      blank(i, e);
      i = e;
    } else if (s.compare(i, 2, "/*") == 0) {
      std::size_t e = s.find("*/", i + 2);
      // An unterminated block comment runs to the end of the source.
      e = e == std::string::npos ? s.size() : e + 2;
      blank(i, e);
      i = e;
    } else if (s[i] == '"' || s[i] == '\'') {
      const char q = s[i];
      // A backslash skips the character after it, so an escaped quote does not end the literal. An
      // unescaped line break does, so a stray quote blanks no more than the rest of its line.
      std::size_t e = i + 1;
      while (e < s.size() && s[e] != q && s[e] != '\n') e += s[e] == '\\' ? 2 : 1;
      // A backslash as the last character moves e one past the end, hence the min.
      blank(i + 1, std::min(e, s.size()));
      i = e + 1;
    } else {
      ++i;
    }
  }
  return m;
}

// Replaces the half-open range [begin, end) of the original source with text. Ranges must not
// overlap, as rewrite_for_host copies the source between them.
struct Edit {
  std::size_t begin, end;
  std::string text;
};

// Appends as many line breaks as the original held, so code after the edit stays on its line. An
// asm statement spread over three lines becomes its replacement followed by two line breaks.
std::string keep_lines(const std::string& replacement, const std::string& original) {
  return replacement + std::string(std::count(original.begin(), original.end(), '\n'), '\n');
}

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Text of only blanks gives an empty string, which callers test for to skip empty sections and
  // instructions.
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Position just after the identifier `word` found at or after `from` in code, or npos.
std::size_t find_word(const std::string& code, const std::string& word, std::size_t from) {
  for (std::size_t p = code.find(word, from); p != std::string::npos; p = code.find(word, p + 1)) {
    const bool left = p == 0 || !ident_char(code[p - 1]);
    const bool right = p + word.size() >= code.size() || !ident_char(code[p + word.size()]);
    // The result is the index of the word's first character, so callers add the word's length
    // themselves to get past it.
    if (left && right) return p;
  }
  return std::string::npos;
}

// Whether position `at` of `code` lies inside a function body (or any other braces than those of
// a namespace or a linkage block).
bool inside_function(const std::string& code, std::size_t at) {
  // One entry per brace still open, true for a namespace or linkage block. For "namespace a { void
  // f() {" the stack ends as true, false, and the single false means the position is inside a
  // function.
  std::vector<bool> namespace_like;
  for (std::size_t i = 0; i < at && i < code.size(); ++i) {
    // The check for an empty stack keeps an unmatched closing brace from popping nothing.
    if (code[i] == '}' && !namespace_like.empty()) namespace_like.pop_back();
    if (code[i] != '{') continue;
    std::size_t b = i;
    while (b > 0 && std::isspace(static_cast<unsigned char>(code[b - 1]))) --b;
    // Blanking keeps the quotes, so a linkage block still shows a closing quote just before its
    // brace.
    bool is_namespace = b > 0 && code[b - 1] == '"';  // extern "C" {
    if (!is_namespace) {
      std::size_t e = b;
      while (b > 0 && ident_char(code[b - 1])) --b;
      std::string word = code.substr(b, e - b);
      // The word before the brace may be the namespace's name, in which case the keyword is one
      // word further back; an unnamed namespace has the keyword right here.
      if (word != "namespace") {  // namespace name {
        while (b > 0 && std::isspace(static_cast<unsigned char>(code[b - 1]))) --b;
        e = b;
        while (b > 0 && ident_char(code[b - 1])) --b;
        word = code.substr(b, e - b);
      }
      is_namespace = word == "namespace";
    }
    namespace_like.push_back(is_namespace);
  }
  return std::find(namespace_like.begin(), namespace_like.end(), false) != namespace_like.end();
}

bool rewrite_dynamic_shared(const std::string& src, const std::string& code, bool counting,
                            std::vector<Edit>* edits, std::string* error) {
  // The groups are the qualifiers before __shared__, the element type with any __align__, and the
  // name. In "extern __shared__ __align__(16) char buf[];" they are empty, "__align__(16) char "
  // and "buf".
  static const std::regex decl(
      R"(^extern\s+((?:(?:volatile|const)\s+)*)__shared__\s+(.*?)\b([A-Za-z_]\w*)\s*\[\s*\]\s*;$)");
  static const std::regex align(R"(__align__\s*\(\s*\d+\s*\))");
  for (std::size_t p = find_word(code, "extern", 0); p != std::string::npos;
       p = find_word(code, "extern", p + 1)) {
    std::size_t q = p + 6;
    while (q < code.size() && std::isspace(static_cast<unsigned char>(code[q]))) ++q;
    std::size_t s = q;
    // Qualifiers may stand between extern and __shared__ in any number, so they are stepped over
    // before deciding whether this extern is of interest.
    while (code.compare(s, 8, "volatile") == 0 || code.compare(s, 5, "const") == 0) {
      s += code[s] == 'v' ? 8 : 5;
      while (s < code.size() && std::isspace(static_cast<unsigned char>(code[s]))) ++s;
    }
    // Other uses of extern, such as linkage blocks and ordinary declarations, stay as they are.
    if (code.compare(s, 10, "__shared__") != 0) continue;
    const std::size_t end = code.find(';', s);
    if (end == std::string::npos) break;
    const std::string text = code.substr(p, end + 1 - p);
    std::smatch m;
    // From here on it is certainly a shared declaration, so a form the pattern does not cover is
    // an error rather than being passed on to the host compiler.
    if (!std::regex_match(text, m, decl)) {
      *error = "unsupported extern __shared__ declaration: " + trim(src.substr(p, end + 1 - p));
      return false;
    }
    std::string type = trim(std::regex_replace(m[1].str() + m[2].str(), align, ""));
    // Collapsing blanks also removes line breaks from the type, so keep_lines does not count them
    // twice.
    type = std::regex_replace(type, std::regex(R"(\s+)"), " ");
    // Outside counting builds the storage is the same at every scope. With counting, only a
    // declaration inside braces loses it.
    const char* storage = counting && inside_function(code, p) ? "" : "static thread_local ";
    edits->push_back({p, end + 1,
                      keep_lines(storage + type + "* const " + m[3].str() + " = static_cast<" +
                                     type + "*>(::wkx::dynamic_shared());",
                                 text)});
    p = end;
  }
  return true;
}

// The characters of the string literals in `text` (which holds only literals and blanks),
// with the usual escapes decoded.
std::string literal_contents(const std::string& text) {
  // Adjacent literals run together, as the compiler joins them; the blanks between them are
  // dropped.
  std::string out;
  bool in = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in) {
      if (c == '"') in = true;
      continue;
    }
    if (c == '"') {
      in = false;
    } else if (c == '\\' && i + 1 < text.size()) {
      const char e = text[++i];
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits `code[from, to)` at top-level occurrences of `sep`.
std::vector<std::pair<std::size_t, std::size_t>> split_top(const std::string& code,
                                                           std::size_t from, std::size_t to,
                                                           char sep) {
  // There is always at least one part, even for an empty range, so callers may use the first
  // without a check.
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  int depth = 0;
  std::size_t start = from;
  for (std::size_t i = from; i < to; ++i) {
    const char c = code[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c == sep && depth == 0) {
      parts.emplace_back(start, i);
      start = i + 1;
    }
  }
  // The last part has no separator after it and is added here.
  parts.emplace_back(start, to);
  return parts;
}

// Translates one PTX instruction of an asm statement; operands[k] is the C++ text of %k.
bool translate_ptx(const std::string& instruction, const std::vector<std::string>& operands,
                   std::string* out) {
  static const std::regex copy(
      R"(^cp\.async\.(ca|cg)\.shared\.global(\.L2::\w+)?\s*\[\s*%(\d+)\s*\]\s*,\s*\[\s*%(\d+)\s*\]\s*,\s*(\d+)\s*(,\s*%(\d+)\s*)?$)");
  static const std::regex no_op(R"(^cp\.async\.(commit_group|wait_group\s+\d+|wait_all)$)");
  std::smatch m;
  // These succeed without adding code, since copy_async finishes its copy before it returns.
  if (std::regex_match(instruction, m, no_op)) return true;
  if (!std::regex_match(instruction, m, copy)) return false;
  auto operand = [&](const std::string& k) -> std::string {
    const auto i = static_cast<std::size_t>(std::stoul(k));
    // The parentheses make the casts added below apply to the whole expression. A number beyond
    // the operand list gives an empty string, which refuses the instruction.
    return i < operands.size() ? "(" + operands[i] + ")" : "";
  };
  const std::string dst = operand(m[3]), src = operand(m[4]);
  // Without a source size operand the whole copy is read: "[%0], [%1], 16" passes 16 twice, while
  // "[%0], [%1], 16, %2" passes 16 and operand 2.
  const std::string size = m[7].matched ? operand(m[7]) : m[5].str();
  if (dst.empty() || src.empty() || size.empty()) return false;
  *out += "::wkx::copy_async((unsigned)" + dst + ", (const void*)" + src + ", " + m[5].str() +
          ", (unsigned)" + size + ");";
  return true;
}

bool rewrite_inline_ptx(const std::string& src, const std::string& code, std::vector<Edit>* edits,
                        std::string* error) {
  // find_word matches whole identifiers, so "asm" is not found within "__asm__" and no statement
  // is edited twice.
  for (const char* word : {"asm", "__asm__", "__asm"}) {
    for (std::size_t p = find_word(code, word, 0); p != std::string::npos;
         p = find_word(code, word, p + 1)) {
      std::size_t q = p + std::string(word).size();
      auto skip_space = [&] {
        while (q < code.size() && std::isspace(static_cast<unsigned char>(code[q]))) ++q;
      };
      skip_space();
      for (const char* v : {"volatile", "__volatile__"})
        if (code.compare(q, std::string(v).size(), v) == 0) q += std::string(v).size();
      skip_space();
      // Without a parenthesis this is not a statement that can be translated.
      if (q >= code.size() || code[q] != '(') continue;
      int depth = 0;
      std::size_t close = q;
      for (; close < code.size(); ++close) {
        if (code[close] == '(') ++depth;
        // Parentheses inside literals are blanked in code, so only real ones are counted.
        if (code[close] == ')' && --depth == 0) break;
      }
      if (close >= code.size()) break;
      const auto sections = split_top(code, q + 1, close, ':');
      // The text is taken from src because the literals are blank in code, while the section
      // bounds come from code, where a colon inside a literal cannot split.
      const std::string ptx =
          literal_contents(src.substr(sections[0].first, sections[0].second - sections[0].first));
      std::vector<std::string> operands;
      // Sections 1 and 2 are the outputs and inputs, numbered in one sequence as %k expects;
      // clobbers are not operands.
      for (std::size_t s = 1; s < sections.size() && s <= 2; ++s) {
        if (trim(code.substr(sections[s].first, sections[s].second - sections[s].first)).empty())
          continue;
        for (auto [b, e] : split_top(code, sections[s].first, sections[s].second, ',')) {
          const std::size_t open = code.find('(', b);
          const std::size_t last = code.rfind(')', e - 1);
          if (open == std::string::npos || last == std::string::npos || open >= e) continue;
          // The expression is copied from src so that literals within it survive.
          operands.push_back(src.substr(open + 1, last - open - 1));
        }
      }
      std::string replacement;
      std::size_t from = 0;
      // The limit is inclusive so that text ending without a separator, or empty text, still ends
      // cleanly: semi becomes the size and from moves one past it.
      while (from <= ptx.size()) {
        std::size_t semi = ptx.find_first_of(";\n", from);
        if (semi == std::string::npos) semi = ptx.size();
        const std::string instruction = trim(ptx.substr(from, semi - from));
        if (!instruction.empty() && !translate_ptx(instruction, operands, &replacement)) {
          *error = "inline PTX is not supported by the kernel executor: " + instruction;
          return false;
        }
        from = semi + 1;
      }
      const std::string original = src.substr(p, close + 1 - p);
      // The braces keep several calls together as one statement; an asm holding only commits and
      // waits becomes an empty block.
      edits->push_back({p, close + 1, keep_lines("{" + replacement + "}", original)});
      p = close;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> rewrite_for_host(const std::string& source, std::string* error,
                                            bool counting) {
  const std::string code = code_only(source);
  std::vector<Edit> edits;
  if (!rewrite_dynamic_shared(source, code, counting, &edits, error)) return std::nullopt;
  if (!rewrite_inline_ptx(source, code, &edits, error)) return std::nullopt;
  // Edits arrive grouped by kind and by asm spelling, not by position, and the copy below needs
  // them in source order.
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  std::string out;
  std::size_t at = 0;
  for (const Edit& e : edits) {
    out.append(source, at, e.begin - at);
    out += e.text;
    // Resuming at the end of the edit drops the replaced text.
    at = e.end;
  }
  out.append(source, at, std::string::npos);
  return out;
}

}  // namespace wispen::kernel_exec
