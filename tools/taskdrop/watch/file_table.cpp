#include "watch/file_table.hpp"

#include <tuple>

namespace taskdrop::tool {

bool FileTable::ByCount::operator()(const KnownFile *a, const KnownFile *b) const {
    return std::tie(a->count, a->folder, *a->leaf_) <
           std::tie(b->count, b->folder, *b->leaf_);
}

KnownFile &FileTable::note(std::size_t folder, const std::string &leaf,
                           std::int64_t count, bool &fresh) {
    auto [it, made] = files_[folder].try_emplace(leaf);
    fresh = made;
    if (made) {
        it->second.folder = folder;
        it->second.count = count;
        it->second.leaf_ = &it->first;
        ++size_;
    }
    return it->second;
}

KnownFile *FileTable::find(std::size_t folder, const std::string &leaf) {
    auto &names = files_[folder];
    const auto it = names.find(leaf);
    return it == names.end() ? nullptr : &it->second;
}

void FileTable::unqueue(KnownFile &file) {
    if (file.queue_ == KnownFile::Queue::Later)
        later_.erase({file.dueMs_, &file});
    else if (file.queue_ == KnownFile::Queue::Due)
        due_.erase(&file);
    else if (file.queue_ == KnownFile::Queue::First)
        first_.erase(&file);
    file.queue_ = KnownFile::Queue::None;
}

void FileTable::forget(KnownFile &file) {
    unqueue(file);
    if (file.inProgress_) --inProgress_;
    --size_;
    files_[file.folder].erase(*file.leaf_);
}

void FileTable::schedule(KnownFile &file, std::int64_t dueMs, bool inProgress) {
    unqueue(file);
    file.busy = false;
    if (file.inProgress_ != inProgress) {
        file.inProgress_ = inProgress;
        inProgress ? ++inProgress_ : --inProgress_;
    }
    file.dueMs_ = dueMs;
    if (dueMs == kNotDue) return;
    later_.emplace(dueMs, &file);
    file.queue_ = KnownFile::Queue::Later;
}

void FileTable::scheduleFirst(KnownFile &file) {
    schedule(file, kNotDue, false);
    first_.insert(&file);
    file.dueMs_ = 0;
    file.queue_ = KnownFile::Queue::First;
}

KnownFile *FileTable::takeDue(std::int64_t nowMs) {
    if (!first_.empty()) {
        KnownFile *f = *first_.begin();
        first_.erase(first_.begin());
        f->queue_ = KnownFile::Queue::None;
        f->busy = true;
        return f;
    }
    while (!later_.empty() && later_.begin()->first <= nowMs) {
        KnownFile *f = later_.begin()->second;
        later_.erase(later_.begin());
        due_.insert(f);
        f->queue_ = KnownFile::Queue::Due;
    }
    if (due_.empty()) return nullptr;
    KnownFile *f = *due_.begin();
    due_.erase(due_.begin());
    f->queue_ = KnownFile::Queue::None;
    f->busy = true;
    return f;
}

std::int64_t FileTable::nextDueMs() const {
    if (!due_.empty() || !first_.empty()) return 0;
    return later_.empty() ? kNotDue : later_.begin()->first;
}

void FileTable::forEach(std::size_t folder, const std::function<void(KnownFile &)> &f) {
    for (auto &[leaf, file] : files_[folder])
        f(file);
}

void FileTable::forgetIf(std::size_t folder,
                         const std::function<bool(const KnownFile &)> &gone) {
    auto &names = files_[folder];
    for (auto it = names.begin(); it != names.end();) {
        KnownFile &file = (it++)->second;
        if (!file.busy && gone(file)) forget(file);
    }
}

} // namespace taskdrop::tool
