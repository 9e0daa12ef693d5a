// taskdrop read [--json] [--code-page CP] [--max-size BYTES] FILE...
#include "commands.hpp"

#include "code_page.hpp"
#include "folder_system.hpp"
#include "report_print.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace taskdrop::tool {
namespace {

struct ReadArguments {
    bool json = false;
    std::string codePage;
    CLI::Option *codePageOption = nullptr;
    std::string maxSize;
    std::vector<std::string> files;
};

int RunRead(const ReadArguments &a) {
    std::optional<CodePage> codePage = CodePage::Default();
    if (a.codePageOption->count() > 0) {
        codePage = CodePage::Named(a.codePage);
        if (!codePage) {
            std::cerr << "taskdrop read: --code-page \"" << a.codePage
                      << "\" is not a code page this machine decodes\n";
            return kUsageError;
        }
    }
    std::uint64_t maxSize = kDefaultMaxSize;
    if (!a.maxSize.empty()) {
        const char *end = a.maxSize.data() + a.maxSize.size();
        const auto res = std::from_chars(a.maxSize.data(), end, maxSize);
        if (res.ec != std::errc() || res.ptr != end) {
            std::cerr << "taskdrop read: --max-size \"" << a.maxSize
                      << "\" is not a number of bytes\n";
            return kUsageError;
        }
    }
    const auto system = MakeFolderSystem(false);
    const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(
        maxSize, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    bool allTasks = true;
    for (const std::string &file : a.files) {
        const bool task =
            PrintReport(ReportFile(*system, file, limit), *codePage,
                        a.json ? OutputFormat::Json : OutputFormat::Human, std::cout);
        allTasks = allTasks && task;
    }
    return allTasks ? 0 : 1;
}

} // namespace

std::function<int()> AddReadCommand(CLI::App &app) {
    auto args = std::make_shared<ReadArguments>();
    CLI::App *read = app.add_subcommand(
        "read", "Read task files back into their nine fields; exits 0 when every file "
                "is a complete, valid task, 1 otherwise");
    read->add_flag("--json", args->json, "One JSON object per file (JSON Lines)");
    args->codePageOption =
        read->add_option(
                "--code-page", args->codePage,
                "The code page texts are decoded from: utf-8, 1252, 1251, 932, ... "
                "(default: UTF-8 on POSIX, the ANSI code page on Windows)")
            ->type_name("CP");
    read->add_option("--max-size", args->maxSize,
                     "Larger files are reported, not read (default 64 MiB)")
        ->type_name("BYTES");
    read->add_option("FILE", args->files, "Task files")->required();
    return [args] { return RunRead(*args); };
}

} // namespace taskdrop::tool
