#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace vantore {

// The error of every fallible operation: `message` is the complete English
// sentence the user sees unchanged; `detail` goes to the log only. `code`
// says what went wrong for code that must tell failures apart (the area's
// prefix, a dot, the case: "store.database", "obs.not_connected"); empty when
// no caller needs to. `field` names the argument or form field that caused
// it, when one did.
struct Error {
    std::string message;
    std::string detail;
    std::string code;
    std::string field;

    Error() = default;
    explicit Error(std::string msg, std::string det = {}) : message(std::move(msg)), detail(std::move(det)) {}

    // An error that code can tell apart by its `code`.
    static Error coded(std::string code, std::string message, std::string detail = {})
    {
        Error e(std::move(message), std::move(detail));
        e.code = std::move(code);
        return e;
    }

    // The same error, blamed on an argument or form field.
    Error on_field(std::string name) &&
    {
        field = std::move(name);
        return std::move(*this);
    }

    bool operator==(const Error& other) const = default;
};

template <typename T>
using Result = tl::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline tl::unexpected<Error> fail(std::string message, std::string detail = {})
{
    return tl::unexpected<Error>(Error(std::move(message), std::move(detail)));
}

inline tl::unexpected<Error> fail(Error error)
{
    return tl::unexpected<Error>(std::move(error));
}

// Success of a Result<void>.
inline Result<void> ok()
{
    return {};
}

[[noreturn]] void assertion_failed(const char* expr, const char* file, int line, const char* what);

}  // namespace vantore

#define VANTORE_CONCAT_INNER(a, b) a##b
#define VANTORE_CONCAT(a, b) VANTORE_CONCAT_INNER(a, b)

// Propagates the error of a Result expression; otherwise goes on.
#define TRY(expr)                                                                                                      \
    do {                                                                                                               \
        auto&& vantore_try_result_ = (expr);                                                                           \
        if (!vantore_try_result_) {                                                                                    \
            return ::tl::unexpected(std::move(vantore_try_result_).error());                                           \
        }                                                                                                              \
    } while (0)

// Declares `lhs` from the value of a Result expression, or propagates its error.
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL(VANTORE_CONCAT(vantore_try_, __LINE__), lhs, expr)
#define TRY_ASSIGN_IMPL(tmp, lhs, expr)                                                                                \
    auto tmp = (expr);                                                                                                 \
    if (!tmp) {                                                                                                        \
        return ::tl::unexpected(std::move(tmp).error());                                                               \
    }                                                                                                                  \
    lhs = std::move(*tmp)

// A fault the code treats as impossible ends the process at once.
#define VANTORE_ASSERT(expr, what)                                                                                     \
    do {                                                                                                               \
        if (!(expr)) [[unlikely]] {                                                                                    \
            ::vantore::assertion_failed(#expr, __FILE__, __LINE__, (what));                                            \
        }                                                                                                              \
    } while (0)
