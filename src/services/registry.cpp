#include "services/registry.h"

#include <fmt/format.h>

#include <exception>

namespace stintra::services {

using base::Error;
using base::Fail;
using nlohmann::json;

namespace {

std::string FullName(std::string_view service, std::string_view method) {
  return fmt::format("{}.{}", service, method);
}

}  // namespace

base::Status Registry::Register(std::string_view service, std::string_view method,
                                Operation operation) {
  if (service.empty() || method.empty() || !operation) {
    return Fail("register operation: service, method and function are required");
  }
  auto [it, inserted] = operations_.emplace(FullName(service, method), std::move(operation));
  if (!inserted) {
    return Fail(fmt::format("register operation: {} is registered already", it->first));
  }
  return {};
}

base::Result<json> Registry::Call(std::string_view service, std::string_view method,
                                  const json& args) const {
  const auto name = FullName(service, method);
  const auto it = operations_.find(name);
  if (it == operations_.end()) {
    return Fail(Error::Of(kErrUnknownOperation, fmt::format("unknown operation {}", name)));
  }
  if (!args.is_array()) {
    return Fail(
        Error::Of(kErrBadArguments, fmt::format("{}: the arguments must be a JSON array", name)));
  }
  try {
    auto result = it->second(args);
    if (!result) {
      return Fail(Error::Wrap(name, std::move(result.error())));
    }
    return result;
  } catch (const std::exception& e) {
    return Fail(fmt::format("{}: internal error: {}", name, e.what()));
  }
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  names.reserve(operations_.size());
  for (const auto& [name, operation] : operations_) {
    names.push_back(name);
  }
  return names;
}

base::Status ExpectNoArguments(const json& args) {
  const ArgReader reader(args, 0);
  if (!reader.Ok()) return Fail(reader.Err());
  return {};
}

ArgReader::ArgReader(const json& args, std::size_t minCount, std::size_t maxCount) : args_(args) {
  if (!args.is_array()) {
    error_ = Error::Of(kErrBadArguments, "the arguments must be a JSON array");
  } else if (args.size() < minCount || args.size() > maxCount) {
    const auto wanted = minCount == maxCount ? fmt::format("{}", minCount)
                                             : fmt::format("{} to {}", minCount, maxCount);
    error_ = Error::Of(kErrBadArguments,
                       fmt::format("expected {} argument(s), got {}", wanted, args.size()));
  }
}

const json* ArgReader::Checked(std::size_t index, std::string_view expected,
                               bool (json::*fits)() const noexcept) {
  if (error_) {
    return nullptr;
  }
  if (!args_.is_array() || index >= args_.size()) {
    error_ = Error::Of(kErrBadArguments, fmt::format("argument {} is missing", index + 1));
    return nullptr;
  }
  const auto& value = args_[index];
  if (!(value.*fits)()) {
    error_ = Error::Of(kErrBadArguments, fmt::format("argument {} must be {}, got {}", index + 1,
                                                     expected, value.type_name()));
    return nullptr;
  }
  return &value;
}

std::string ArgReader::String(std::size_t index) {
  const auto* value = Checked(index, "a string", &json::is_string);
  return value != nullptr ? value->get<std::string>() : std::string();
}

std::int64_t ArgReader::Int(std::size_t index) {
  const auto* value = Checked(index, "an integer", &json::is_number_integer);
  if (value == nullptr) {
    return 0;
  }
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    error_ = Error::Of(kErrBadArguments, fmt::format("argument {} is out of range", index + 1));
    return 0;
  }
  return value->get<std::int64_t>();
}

double ArgReader::Number(std::size_t index) {
  const auto* value = Checked(index, "a number", &json::is_number);
  return value != nullptr ? value->get<double>() : 0.0;
}

bool ArgReader::Bool(std::size_t index) {
  const auto* value = Checked(index, "a boolean", &json::is_boolean);
  return value != nullptr && value->get<bool>();
}

const json& ArgReader::Object(std::size_t index) {
  static const json kEmpty = json::object();
  const auto* value = Checked(index, "an object", &json::is_object);
  return value != nullptr ? *value : kEmpty;
}

const json& ArgReader::Any(std::size_t index) {
  static const json kNull;
  if (error_) {
    return kNull;
  }
  if (!args_.is_array() || index >= args_.size()) {
    error_ = Error::Of(kErrBadArguments, fmt::format("argument {} is missing", index + 1));
    return kNull;
  }
  return args_[index];
}

}  // namespace stintra::services
