#include <cmath>

#include "platform/common/utf8.h"
#include "platform/json/json.h"
#include "platform/json/number_format.h"
#include "platform/json/reader.h"

namespace json {
namespace {

void write_text(std::string& out, std::string_view raw) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string repaired;
  if (!vel::is_valid_utf8(raw)) {
    repaired = vel::utf8_lossy(raw);
    raw = repaired;
  }
  out.push_back('"');
  size_t run = 0;  // first byte not yet written
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto b = static_cast<unsigned char>(raw[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(raw.substr(run, i - run));
    run = i + 1;
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    }
  }
  out.append(raw.substr(run));
  out.push_back('"');
}

// `indent` < 0 writes the compact form.
void write(std::string& out, const Value& v, int indent) {
  const auto newline = [&](int level) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  const int inner = indent < 0 ? indent : indent + 1;
  switch (v.type()) {
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        newline(inner);
        write_text(out, key);
        out += indent < 0 ? ":" : ": ";
        write(out, member, inner);
      }
      newline(indent);
      out.push_back('}');
      return;
    }
    case Value::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Value& element : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(inner);
        write(out, element, inner);
      }
      newline(indent);
      out.push_back(']');
      return;
    }
    case Value::value_t::string:
      write_text(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Value::value_t::number_float: {
      const double d = v.get<double>();
      out += std::isfinite(d) ? detail::format_double(d) : "null";
      return;
    }
    case Value::value_t::null:
    case Value::value_t::binary:
    case Value::value_t::discarded:
      out += "null";
      return;
  }
}

}  // namespace

std::string write_compact(const Value& value) {
  std::string out;
  write(out, value, -1);
  return out;
}

std::string write_pretty(const Value& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

std::string describe(const Value& value) {
  switch (value.type()) {
    case Value::value_t::string:
      return describe_string(value.get_ref<const std::string&>());
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return describe_number(Number{.kind = Number::Kind::Signed, .i = value.get<int64_t>()});
    case Value::value_t::number_unsigned:
      return describe_number(Number{.kind = Number::Kind::Unsigned, .u = value.get<uint64_t>()});
    case Value::value_t::number_float:
      return describe_number(Number{.kind = Number::Kind::Float, .f = value.get<double>()});
    case Value::value_t::array:
    case Value::value_t::binary:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::null:
    case Value::value_t::discarded:
      break;
  }
  return "null";
}

}  // namespace json
