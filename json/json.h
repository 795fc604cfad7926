// JSON text rules shared by everything the plugin writes and reads.
//
// The exact bytes written and the exact reading failure texts are part of the plugin's contract
// with its clients and its stored data; they follow Go's encoding/json (Marshal with HTML escaping,
// Unmarshal into structs).
//
// Records declare their fields once, in a specialisation of json::Record<T>; both the writer and
// the reader walk that one table:
//
//   struct Config { std::string Secret; std::int64_t Limit = 0; };
//   template <> struct json::Record<Config> {
//     static constexpr std::string_view name = "Config";   // Go type name, for error texts
//     static constexpr auto fields = std::tuple{
//         json::field("Secret", &Config::Secret),
//         json::field("Limit", &Config::Limit, json::omitempty)};
//   };
//
// Member types a field may have: std::string, std::int64_t (or another signed integer), bool, a
// declared record, json::List<T> (absent vs present-and-empty kept apart) of any of those,
// std::vector<T> (written as [] when empty; null reads as empty), json::Value, json::Object and
// json::Raw (an empty Raw is written null; a null is read as the text "null").
//
// Error texts name a record's type as Go would, "main.<name>"; a record may set
//   static constexpr std::string_view package = "...";
// to name another package. Nesting as deep as the reader accepts (10000 levels) is read,
// written and freed without deep recursion.
//
// One header a stage, all included here: value.h (the dynamic value and the reading failure),
// record.h (field tables), escape.h (string literals), scanner.h (syntax), writer.h, reader.h.
#pragma once

#include "json/reader.h"  // IWYU pragma: export
#include "json/record.h"  // IWYU pragma: export
#include "json/value.h"   // IWYU pragma: export
#include "json/writer.h"  // IWYU pragma: export
