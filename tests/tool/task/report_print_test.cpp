// A report's JSON line rendered straight into a string is the line that
// PrintReport prints, byte for byte, for every shape of report.
#include "task/code_page.hpp"
#include "task/report_print.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace taskdrop::tool {
namespace {

struct Case {
    const char *name;
    std::string file;
    std::string content;
    Completeness complete;
};

std::string Printed(const TaskReport &report, const CodePage &codePage) {
    std::ostringstream out;
    PrintReport(report, codePage, OutputFormat::Json, out);
    return out.str();
}

TEST(AppendJsonLine, IsThePrintedLineForEveryShape) {
    const std::string line =
        ";alpha;beta;1.50000;0.00000;1.01563;0.063;-2147483648;note\r\n";
    const Case cases[] = {
        {"plain task", "/in/task_00000000000042.dat", "42" + line, Completeness::Lease},
        {"settled", "/in/task_00000000000042.dat", "42" + line, Completeness::Settled},
        {"share mode", "/in/task_00000000000042.dat", "42" + line,
         Completeness::ShareMode},
        {"no completeness", "/in/task_00000000000042.dat", "42" + line,
         Completeness::Unknown},
        {"more count digits", "/in/task_000000000000000042.dat", "-7" + line,
         Completeness::Lease},
        {"no task name", "/in/other.dat", "1" + line, Completeness::Lease},
        {"texts to escape", "/in/task_00000000000001.dat",
         "1;a\"b\\c;\x01\x08\x0c\x1f\x7f;0.00000;0.00000;0.00000;0.000;0;\t\n\r\r\n",
         Completeness::Lease},
        {"UTF-8 texts", "/in/task_00000000000001.dat",
         "1;caf\xc3\xa9;\xe2\x82\xac\xf0\x9f\x98\x80;0.00000;0.00000;0.00000;0.000;0;"
         "x\r\n",
         Completeness::Lease},
        {"reals of every form", "/in/task_00000000000001.dat",
         "1;a;b;123456789012.12300;-0.00001;1E19;-1.23399999999999994E300;0;c\r\n",
         Completeness::Lease},
        {"reals JSON has no number for", "/in/task_00000000000001.dat",
         "1;a;b;NAN;INF;-INF;0.000;0;c\r\n", Completeness::Lease},
        {"a quote in the path", "/in/a\"b\\/task_00000000000001.dat", "1" + line,
         Completeness::Lease},
        {"a path that is not UTF-8", "/in/\xff/task_00000000000001.dat", "1" + line,
         Completeness::Lease},
        {"a text that is not UTF-8", "/in/task_00000000000001.dat",
         "1;caf\xe9;b;0.00000;0.00000;0.00000;0.000;0;c\r\n", Completeness::Lease},
        {"ambiguous", "/in/task_00000000000001.dat",
         "1;a;b;c;0.00000;0.00000;0.00000;0.000;0;d\r\n", Completeness::Lease},
        {"no task", "/in/task_00000000000001.dat", "1;a", Completeness::Unknown},
        {"empty", "/in/task_00000000000001.dat", "", Completeness::Unknown},
    };
    const CodePage utf8 = *CodePage::Named("utf-8");
    for (const Case &c : cases) {
        TaskReport report = ReportContent(c.file, c.content);
        report.complete = c.complete;
        std::string out = "before\n";
        EXPECT_EQ(AppendJsonLine(report, utf8, out),
                  Printed(report, utf8).find("\"error\"") == std::string::npos)
            << c.name;
        EXPECT_EQ(out, "before\n" + Printed(report, utf8)) << c.name;
        const auto cp1252 = CodePage::Named("1252");
        if (!cp1252) continue;
        std::string other;
        AppendJsonLine(report, *cp1252, other);
        EXPECT_EQ(other, Printed(report, *cp1252)) << c.name << ", code page 1252";
    }
    TaskReport problem = ProblemReport("/in/task_00000000000001.dat", "symbolic link");
    std::string out;
    EXPECT_FALSE(AppendJsonLine(problem, utf8, out));
    EXPECT_EQ(out, Printed(problem, utf8));
}

} // namespace
} // namespace taskdrop::tool
