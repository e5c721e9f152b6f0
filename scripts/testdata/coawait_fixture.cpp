// Shapes the co_await check must flag (marked) and must pass (unmarked).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <optional>
#include <string>

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

// A callable that owns a shared_ptr, so a temporary of it has a destructor with real work to do.
// The pointer must not be null when it is called.
struct Work {
    std::shared_ptr<int> value;
    int operator()() const { return *value; }
};

awaitable<int> take_text(std::string text);
awaitable<int> take_view(const char* text);
awaitable<int> take_ref(const std::string& text);
awaitable<void> rest();
// Takes the callable by value, so the coroutine frame keeps its own object until the work has run.
template <class F>
awaitable<int> blocking(F work)
{
    co_return work();
}
std::string make_text();

// The flagged lines create a class object inside the awaited expression: a string, a callable or
// an awaitable operand. The unmarked ones pass a named object, a moved local, or a literal that
// stays a plain pointer.
awaitable<int> shapes(std::optional<std::string> reason, std::shared_ptr<int> value)
{
    int sum = 0;
    sum += co_await take_text(reason ? *reason : std::string("default"));  // flagged
    sum += co_await blocking(Work{value});  // flagged
    sum += co_await take_text(make_text());  // flagged
    sum += co_await take_text("literal");  // flagged
    sum += co_await take_ref(make_text());  // flagged
    sum += co_await blocking([value] { return *value; });  // flagged
    co_await (rest() || rest());  // flagged

    std::string named = reason.value_or("default");
    Work work{value};
    auto lambda = [value] { return *value; };
    auto first = rest();
    auto second = rest();
    sum += co_await take_text(std::move(named));
    sum += co_await take_text(*reason);
    sum += co_await take_ref(named);
    sum += co_await take_view("literal");
    sum += co_await blocking(std::move(work));
    sum += co_await blocking(std::move(lambda));
    // Same race as the flagged form, but both operands are named locals.
    co_await (std::move(first) || std::move(second));
    co_return sum;
}
