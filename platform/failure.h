// The one kind of failure that crosses the edges of the program's layers: what
// went wrong, as a sentence made where it went wrong, the kind of failure
// (which decides the exit code a program ends with) and, when a driver call
// failed, the driver's status. A result is either a value or such a failure
// (Expected<T>); a check that only succeeds or fails is an Expected<void>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qv {

enum class FailureKind {
    Usage,   // a value the person gave is not one the program takes
    Input,   // a file the person named (configuration file, bench) cannot be used
    Driver,  // the driver cannot be loaded, or one of its calls failed
    Module,  // there is no module to work on: none attached, none with the name
};

struct Failure {
    FailureKind kind = FailureKind::Driver;
    std::string text;
    // The status a failed driver call returned; none for other failures.
    std::optional<std::uint32_t> driverStatus;

    static Failure Usage(std::string text) { return {FailureKind::Usage, std::move(text), {}}; }
    static Failure Input(std::string text) { return {FailureKind::Input, std::move(text), {}}; }
    static Failure Driver(std::string text, std::optional<std::uint32_t> status = {}) {
        return {FailureKind::Driver, std::move(text), status};
    }
    static Failure Module(std::string text) { return {FailureKind::Module, std::move(text), {}}; }
};

// A value, or the failure that kept it from being made.
template <typename T>
class [[nodiscard]] Expected {
  public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only when ok().
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // Only when !ok().
    const Failure& failure() const { return std::get<1>(state_); }

  private:
    std::variant<T, Failure> state_;
};

// Success, or the failure.
template <>
class [[nodiscard]] Expected<void> {
  public:
    Expected() = default;
    Expected(Failure failure) : failure_(std::move(failure)) {}

    bool ok() const { return !failure_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Only when !ok().
    const Failure& failure() const { return *failure_; }

  private:
    std::optional<Failure> failure_;
};

// Success, for functions that return Expected<void>.
inline Expected<void> Success() {
    return {};
}

}  // namespace qv
