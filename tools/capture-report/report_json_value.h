// A figure's value as JSON, the one step from a value to JSON that the
// document and the JSON lines both take: none as null, every other value as
// the JSON library writes it (a real always with its point: 0.0).
#pragma once

#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

#include "report_figures.h"

template <typename Json = nlohmann::json>
Json figureJson(const figureValue& value) {
  return std::visit(
      [](const auto& v) -> Json {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return nullptr;
        } else {
          return v;
        }
      },
      value);
}
