// Prints the page's command table as JSON, so the page's development mock can
// be checked against it: `vantore_command_table` prints every command with its
// arguments' keys and types; `vantore_command_table --decode` reads one JSON
// object per line, {"command": name, "args": {...}}, and answers each with the
// refusal the page would get, {"message", "code", "field"} (null when the
// arguments read), decoding them the way the dispatcher does;
// `vantore_command_table --catalog` prints the automation catalogue that
// `automations_list` sends, which the mock sends too.

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "automation/automation.h"
#include "commands/args.h"
#include "commands/call.h"
#include "commands/command.h"

namespace vantore {
namespace {

std::string_view type_name(ArgType type)
{
    switch (type) {
    case ArgType::Text:
        return "text";
    case ArgType::OptText:
        return "opt_text";
    case ArgType::YesNo:
        return "yes_no";
    case ArgType::OptYesNo:
        return "opt_yes_no";
    case ArgType::U16:
        return "u16";
    case ArgType::OptU32:
        return "opt_u32";
    case ArgType::OptI64:
        return "opt_i64";
    case ArgType::Size:
        return "size";
    case ArgType::OptF32:
        return "opt_f32";
    case ArgType::Json:
        return "json";
    case ArgType::OptJson:
        return "opt_json";
    case ArgType::Record:
        return "record";
    }
    return "json";
}

int print_table()
{
    nlohmann::ordered_json commands = nlohmann::ordered_json::array();
    for (const auto& spec : command_table()) {
        nlohmann::ordered_json args = nlohmann::ordered_json::array();
        for (const auto& arg : spec.args) {
            nlohmann::ordered_json item = {{"key", arg.key}, {"type", type_name(arg.type)}};
            // A record read by its own reader: the mock's area checks it, not the mock's argument reader.
            if (arg.type == ArgType::Record && arg.reader != nullptr) {
                item["reader"] = true;
            }
            args.push_back(item);
        }
        commands.push_back({{"name", spec.name}, {"args", args}});
    }
    std::cout << commands.dump(2) << "\n";
    return 0;
}

int decode_lines()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        auto call = json::parse(line);
        const std::string name = call.at("command").get<std::string>();
        json verdict = nullptr;
        const CommandSpec* spec = find_command(name);
        auto refusal = [](const std::string& message, const std::string& code, const std::string& field) {
            return json{{"message", message}, {"code", code}, {"field", field}};
        };
        if (spec == nullptr) {
            verdict = refusal(command_not_found(name), "", "");
        } else {
            Payload payload = call.at("args");
            for (const auto& arg : spec->args) {
                auto value = decode_argument(spec->name, arg, payload);
                if (!value) {
                    verdict = refusal(value.error().message, value.error().code, value.error().field);
                    break;
                }
            }
        }
        std::cout << verdict.dump() << "\n";
    }
    return 0;
}

}  // namespace
}  // namespace vantore

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--decode") {
        return vantore::decode_lines();
    }
    if (argc == 2 && std::string(argv[1]) == "--catalog") {
        std::cout << vantore::automation_catalog().dump(2) << "\n";
        return 0;
    }
    return vantore::print_table();
}
