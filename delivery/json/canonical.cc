/*
 * Turns JSON text into its RFC 8785 form. canonicalizeJSON first has the strict reader check and
 * parse the text, then writeValue walks the tree and appends to one output string. Objects share a
 * single member stack, where each sorts its own slice. Numbers are copied or go through binary64
 * and appendES6Number.
 */
#include "delivery/json/canonical.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "delivery/json/json_internal.h"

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
  char sci[40];
  // Without a precision to_chars gives the fewest digits that read back as d, at most 17, so both
  // buffers have room.
  const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  char digits[24];
  int k = 0;
  const char* p = sci;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[k++] = *p;
  }
  ++p;  // 'e', always followed by a sign
  const bool negative_exponent = *p == '-';
  int exp10 = 0;
  for (++p; p < r.ptr; ++p) exp10 = exp10 * 10 + (*p - '0');
  if (negative_exponent) exp10 = -exp10;
  const int n = exp10 + 1;  // value = 0.digits × 10^n
  // With k digits and n places before the point, 1500 has digits "15" and n = 4, so two zeros
  // follow; 12.5 has n = 2 and is split after "12".
  if (k <= n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits + n, static_cast<std::size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    // 0.00015 has digits "15" and n = -3, hence three zeros after the point. 1e-7 has n = -6 and
    // falls through to the exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    // 1e21 has n = 22 and prints as "1e+21"; a positive exponent keeps its plus sign.
    const int e = n - 1;
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    char buf[8];
    const auto er = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
    out.append(buf, er.ptr);
  }
}

namespace {

Status writeNumber(std::string_view text, std::string& out) {
  // An integer literal of at most 15 digits is exact in binary64 and JSON
  // gives it no leading zeros: it is its own canonical form, but for -0.
  const std::size_t digits = text.size() - (text[0] == '-' ? 1 : 0);
  if (digits <= 15 && text.find_first_of(".eE") == std::string_view::npos) {
    if (text == "-0") {
      out.push_back('0');
    } else {
      out.append(text);
    }
    return {};
  }
  const double d = jsonimpl::parseJSONNumber(text);
  // A literal such as 1e400 overflows binary64 and has no canonical form.
  if (!std::isfinite(d)) return Failf("number %s is not finite", text);
  appendES6Number(out, d);
  return {};
}

// Writes one value of a checked document. members holds the sorted members
// of every open object, innermost last.
Status writeValue(json::Value v, std::string& out, std::vector<json::Value::Member>& members) {
  switch (v.kind()) {
    case json::Kind::kNull: out += "null"; return {};
    case json::Kind::kBool: out += v.boolean() ? "true" : "false"; return {};
    case json::Kind::kNumber: return writeNumber(v.text(), out);
    case json::Kind::kString: return jsonimpl::writeCanonicalString(out, v.text());
    case json::Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const json::Value e : v.elements()) {
        if (!first) out.push_back(',');
        first = false;
        MORVAK_TRY(writeValue(e, out, members));
      }
      out.push_back(']');
      return {};
    }
    case json::Kind::kObject: {
      // Members from here to the end belong to this object; those below belong to the objects
      // around it.
      const std::size_t base = members.size();
      bool reorder = false;
      for (const auto m : v.members()) {
        members.push_back(m);
        reorder = reorder || jsonimpl::mayReorderUnderUtf16(m.name);
      }
      const auto first = members.begin() + static_cast<std::ptrdiff_t>(base);
      // Byte order and UTF-16 order differ for some names only, so the costlier comparison runs
      // just when one of them is present.
      if (reorder) {
        std::sort(first, members.end(), [](const auto& a, const auto& b) { return jsonimpl::utf16Less(a.name, b.name); });
      } else {
        std::sort(first, members.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
      }
      out.push_back('{');
      for (std::size_t i = base; i < members.size(); ++i) {
        if (i > base) out.push_back(',');
        // Copied, and reached by index, because the recursive call may grow the vector and leave
        // references and iterators dangling.
        const json::Value::Member m = members[i];
        MORVAK_TRY(jsonimpl::writeCanonicalString(out, m.name));
        out.push_back(':');
        MORVAK_TRY(writeValue(m.value, out, members));
      }
      // Drops this object's slice so that the parent finds its own members last again.
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(base), members.end());
      out.push_back('}');
      return {};
    }
  }
  return {};
}

}  // namespace

Result<std::string> canonicalizeJSON(std::string_view text) {
  MORVAK_ASSIGN_OR_RETURN(const json::Document tree, validateCanonicalJSON(text));
  std::string out;
  // A starting size, not a bound: 1e20 grows from 4 bytes to 21 digits.
  out.reserve(text.size());
  std::vector<json::Value::Member> members;
  if (auto w = writeValue(tree.root(), out, members); !w) return Failf("canonicalize JSON: %w", w.error());
  return out;
}

}  // namespace morvak::delivery
