// A platform that forwards to the real one, with a settable clock and
// failures injected at chosen steps.
#pragma once

#include "platform.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class ScriptedPlatform : public taskdrop::Platform {
  public:
    std::optional<taskdrop::LocalTime> clock; // unset: the real clock
    bool clockFails = false;
    int throwOnDecode = 0; // 1-based decode call that throws bad_alloc
    bool encodeFails = false;
    std::optional<taskdrop::Entry> queryResult; // unset: the real query
    std::vector<taskdrop::Entry> queryScript; // results of the first queries, in order
    std::optional<std::size_t> writeFailsAfter; // bytes let through, then fail
    bool closeFails = false;                    // closes for real, then reports failure
    int createFailures = 0; // the first creations report failure without creating

    std::size_t queries = 0;
    int decodeCalls = 0;
    int searches = 0;
    int creates = 0;
    int closes = 0;
    int pauses = 0;
    std::int64_t closedAtMs = -1;   // steady clock, at the last close
    std::vector<std::string> steps; // the platform calls in order

    bool localTime(taskdrop::LocalTime &out) override {
        steps.push_back("clock");
        if (clockFails) return false;
        if (clock) {
            out = *clock;
            return true;
        }
        return real_.localTime(out);
    }
    bool decode(std::string_view bytes, std::u16string &out) override {
        steps.push_back("decode");
        if (++decodeCalls == throwOnDecode) throw std::bad_alloc();
        return real_.decode(bytes, out);
    }
    bool encode(std::u16string_view units, std::string &out) override {
        steps.push_back("encode");
        if (encodeFails) return false;
        return real_.encode(units, out);
    }
    taskdrop::Entry queryEntry(const taskdrop::FileName &name) override {
        steps.push_back("query");
        if (queries < queryScript.size()) return queryScript[queries++];
        return queryResult ? *queryResult : real_.queryEntry(name);
    }
    bool folderHoldsFile(const taskdrop::FileName &name) override {
        steps.push_back("search");
        ++searches;
        return real_.folderHoldsFile(name);
    }
    bool createExclusive(const taskdrop::FileName &name,
                         taskdrop::FileHandle &out) override {
        steps.push_back("create");
        ++creates;
        if (creates <= createFailures) return false;
        return real_.createExclusive(name, out);
    }
    bool passesUnchanged(std::string_view bytes) override {
        return real_.passesUnchanged(bytes);
    }
    bool writeAll(taskdrop::FileHandle file, const std::string_view *pieces,
                  std::size_t count) override {
        steps.push_back("write");
        if (writeFailsAfter) {
            std::string data;
            for (std::size_t i = 0; i < count; ++i)
                data.append(pieces[i]);
            const std::size_t pass = std::min(data.size(), *writeFailsAfter);
            const std::string_view through(data.data(), pass);
            if (pass > 0 && !real_.writeAll(file, &through, 1)) return false;
            *writeFailsAfter -= pass;
            return pass == data.size();
        }
        return real_.writeAll(file, pieces, count);
    }
    bool close(taskdrop::FileHandle file) override;
    void pause(unsigned ms) override {
        steps.push_back("pause");
        ++pauses;
        real_.pause(ms);
    }

  private:
    taskdrop::Platform &real_ = taskdrop::SystemPlatform();
};

} // namespace testsupport
