/*
 * Turns JSON text into canonical bytes, so that texts differing only in whitespace, member order
 * or number spelling come out the same. The text is first checked and parsed into a tree, which a
 * recursive writer then walks, appending to one shared output string. A failure at any depth stops
 * the walk, and the partly written string is dropped.
 */
#include "delivery/canonical.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace morvak::delivery {

void appendES6Number(std::string& out, double d) {
  if (d == 0) {
    out.push_back('0');  // -0 too
    return;
  }
  if (d < 0) {
    out.push_back('-');
    d = -d;
  }
  // Shortest round-trip digits in scientific form: D[.DDD]e±X.
  char buf[64];
  // The 64-byte buffer is ample for the shortest form of a double, so the result's error code is
  // not consulted.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int k = static_cast<int>(digits.size());
  // For 1234.5 the digits are 12345, k is 5 and n is 4, so the point goes after the fourth digit.
  const int n = exp10 + 1;  // value = 0.digits × 10^n
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 0.00012 has n = -3, giving three zeros before 12.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // Reached from 1e21 upward and below 1e-6: 1e-7 has n = -6 and prints as 1e-7.
    const int e = n - 1;
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    out += std::to_string(e < 0 ? -e : e);
  }
}

namespace {

Status writeValue(const json::Value& v, std::string& out) {
  switch (v.kind) {
    case json::Value::Kind::kNull: out += "null"; return {};
    case json::Value::Kind::kBool: out += v.boolean ? "true" : "false"; return {};
    case json::Value::Kind::kNumber: {
      const double d = std::strtod(v.text.c_str(), nullptr);
      // An overflowing literal such as 1e400 parses to infinity and is refused here.
      if (!std::isfinite(d)) return Failf("number %s is not finite", v.text);
      appendES6Number(out, d);
      return {};
    }
    case json::Value::Kind::kString: return jsonimpl::writeCanonicalString(out, v.text);
    case json::Value::Kind::kArray:
      out.push_back('[');
      for (std::size_t i = 0; i < v.array.size(); ++i) {
        if (i > 0) out.push_back(',');
        MORVAK_TRY(writeValue(v.array[i], out));
      }
      out.push_back(']');
      return {};
    case json::Value::Kind::kObject: {
      std::vector<const json::Value::Member*> members;
      members.reserve(v.object.size());
      for (const auto& m : v.object) members.push_back(&m);
      // Sorting pointers leaves the const tree untouched and copies no subtrees.
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return jsonimpl::utf16Less(a->first, b->first); });
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out.push_back(',');
        MORVAK_TRY(jsonimpl::writeCanonicalString(out, members[i]->first));
        out.push_back(':');
        MORVAK_TRY(writeValue(members[i]->second, out));
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

}  // namespace

Result<std::string> canonicalizeJSON(std::string_view text) {
  auto tree = validateCanonicalJSON(text);
  if (!tree) return Fail(std::move(tree).error());
  std::string out;
  out.reserve(text.size());
  if (auto w = writeValue(*tree, out); !w) return Failf("canonicalize JSON: %w", w.error());
  return out;
}

}  // namespace morvak::delivery
