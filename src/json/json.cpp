// Text entry points of the JSON library.
#include "json/json.h"

#include <nlohmann/json.hpp>

namespace tovemar::json {

Result<Value> parse(std::string_view text) {
  TextSource src(text);
  auto v = TRY(src.take_value());
  TRY_VOID(src.finish());
  return v;
}

std::string dump(const nlohmann::json& v) {
  Writer w;
  w.value(v);
  return w.take();
}

std::string dump(const Value& v) { return dump(v.get()); }

}  // namespace tovemar::json
