#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace stintra::services {

inline constexpr base::ErrorKind kErrUnknownOperation{"unknown operation"};
inline constexpr base::ErrorKind kErrBadArguments{"bad arguments"};

// One bound operation: a function of the call's JSON argument array.
using Operation = std::function<base::Result<nlohmann::json>(const nlohmann::json& args)>;

// The services' operations by name ("ConnectorService.Status"). Operations are registered
// while the host starts, before the first call; from then on the registry is read-only and
// Call may run on any thread at once (each service guards its own state).
class Registry {
 public:
  // Registers `service`.`method`; a name registered twice is an error.
  base::Status Register(std::string_view service, std::string_view method, Operation operation);

  // Calls `service`.`method` with `args`, which must be a JSON array. An unknown name or an
  // argument list that is not an array gives an error value; an operation that throws is
  // reported as an error too, so nothing the page sends can take the host down.
  base::Result<nlohmann::json> Call(std::string_view service, std::string_view method,
                                    const nlohmann::json& args) const;

  // Every registered name, "Service.Method", sorted.
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, Operation, std::less<>> operations_;
};

// For operations that take no arguments: an error value unless `args` is an empty array.
base::Status ExpectNoArguments(const nlohmann::json& args);

// Reads a call's argument array with the types an operation expects, giving a clear error
// value for a missing or mistyped argument:
//   auto args = ArgReader(json, 2);          // exactly two arguments
//   if (!args.Ok()) return Fail(args.Err());
//   auto name = args.String(0); auto limit = args.Int(1);
class ArgReader {
 public:
  // `minCount` arguments are required and at most `maxCount` are accepted.
  ArgReader(const nlohmann::json& args, std::size_t minCount, std::size_t maxCount);
  ArgReader(const nlohmann::json& args, std::size_t count) : ArgReader(args, count, count) {}

  bool Ok() const { return !error_.has_value(); }
  const base::Error& Err() const { return *error_; }
  std::size_t Count() const { return args_.is_array() ? args_.size() : 0; }

  // Each getter records the first type error (so Ok() turns false) and returns a zero value.
  std::string String(std::size_t index);
  std::int64_t Int(std::size_t index);
  double Number(std::size_t index);
  bool Bool(std::size_t index);
  const nlohmann::json& Object(std::size_t index);
  const nlohmann::json& Any(std::size_t index);

 private:
  // The argument at `index` when it exists and `fits` says it has the expected type.
  const nlohmann::json* Checked(std::size_t index, std::string_view expected,
                                bool (nlohmann::json::*fits)() const noexcept);

  const nlohmann::json& args_;
  std::optional<base::Error> error_;
};

}  // namespace stintra::services
