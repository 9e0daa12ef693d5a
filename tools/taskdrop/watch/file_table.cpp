#include "watch/file_table.hpp"

#include "task_name.hpp"

#include <algorithm>
#include <tuple>

namespace taskdrop::tool {

namespace {

// The index is rebuilt larger once it is this full (of 16).
constexpr std::size_t kMostFull = 10;
// A queue's heap is cleared of entries that no longer stand for a file once
// it holds more than twice its files and this many besides.
constexpr std::size_t kStaleSlack = 1024;

bool IsFresh(const FileHistory &h) {
    return !h.seen && !h.finished && h.device == 0 && h.inode == 0 && h.changeNs == 0 &&
           h.size == -1 && h.mtimeNs == 0 && h.firstSeenMs == 0 && h.lastChangeMs == 0;
}

} // namespace

bool TaskKey::Of(std::string_view leaf, TaskKey &key) {
    const auto count = CountOfTaskLeaf(leaf);
    if (!count) return false;
    const std::size_t digits =
        leaf.size() - kTaskNamePrefix.size() - kTaskNameSuffix.size();
    if (digits > 255) return false;
    key = {*count, static_cast<std::uint8_t>(digits)};
    return true;
}

std::string TaskKey::leaf() const {
    std::string out;
    AppendTaskLeaf(out, count);
    // More digits than the count needs: leading zeros.
    const std::size_t have =
        out.size() - kTaskNamePrefix.size() - kTaskNameSuffix.size();
    if (digits > have) out.insert(kTaskNamePrefix.size(), digits - have, '0');
    return out;
}

FileHistory KnownFile::history() const {
    if (history_) return *history_;
    FileHistory h;
    h.listedId = listedId_;
    return h;
}

void KnownFile::setHistory(const FileHistory &history) {
    if (IsFresh(history)) {
        history_.reset();
        listedId_ = history.listedId;
        return;
    }
    if (history_)
        *history_ = history;
    else
        history_ = std::make_unique<FileHistory>(history);
}

bool FileTable::Before::operator()(const Entry &a, const Entry &b) const {
    // std's heaps keep the greatest first: the earliest is the greatest.
    return std::tie(a.first, a.order) > std::tie(b.first, b.order);
}

std::uint32_t FileTable::OrderOf(const KnownFile &file) {
    // Of two leaves of one count, the one with more digits sorts first.
    return static_cast<std::uint32_t>(file.folder) << 8 |
           static_cast<std::uint32_t>(255 - file.digits_);
}

std::uint32_t FileTable::slotOf(const KnownFile &file) const {
    // The index knows it; its key finds it there.
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = hashOf(file.folder, file.key()) & mask;; i = (i + 1) & mask)
        if (index_[i] != 0 && &slots_[index_[i] - 1] == &file) return index_[i] - 1;
}

std::size_t FileTable::hashOf(std::size_t folder, const TaskKey &key) const {
    std::uint64_t h = static_cast<std::uint64_t>(key.count) * 0x9E3779B97F4A7C15ULL;
    h ^= (static_cast<std::uint64_t>(folder) << 8 | key.digits) * 0xC2B2AE3D27D4EB4FULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

std::uint32_t *FileTable::lookUp(std::size_t folder, const TaskKey &key) {
    if (index_.empty()) return nullptr;
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = hashOf(folder, key) & mask;; i = (i + 1) & mask) {
        if (index_[i] == 0) return &index_[i];
        const KnownFile &f = slots_[index_[i] - 1];
        if (f.folder == folder && f.key() == key) return &index_[i];
    }
}

void FileTable::reserve(std::size_t more) {
    if ((size_ + more) * 16 > index_.size() * kMostFull) grow(size_ + more);
    first_.reserve(first_.size() + more);
}

void FileTable::grow(std::size_t files) {
    std::size_t size = std::max<std::size_t>(64, index_.size());
    while (files * 16 > size * kMostFull)
        size *= 2;
    index_.assign(size, 0);
    const std::size_t mask = index_.size() - 1;
    // The files in slot order, not the old index's: the slots are read one
    // after another, not each from wherever it lies.
    std::uint32_t s = 0;
    for (const KnownFile &f : slots_) {
        ++s;
        if (!f.live_) continue;
        std::size_t i = hashOf(f.folder, f.key()) & mask;
        while (index_[i] != 0)
            i = (i + 1) & mask;
        index_[i] = s;
    }
}

void FileTable::prefetch(std::size_t folder, const TaskKey &key) const {
    if (!index_.empty())
        __builtin_prefetch(&index_[hashOf(folder, key) & (index_.size() - 1)]);
}

void FileTable::unindex(const KnownFile &file) {
    // Linear probing: the entries after the hole move back where they may.
    const std::size_t mask = index_.size() - 1;
    std::size_t hole = hashOf(file.folder, file.key()) & mask;
    while (&slots_[index_[hole] - 1] != &file)
        hole = (hole + 1) & mask;
    for (std::size_t i = (hole + 1) & mask; index_[i] != 0; i = (i + 1) & mask) {
        const KnownFile &f = slots_[index_[i] - 1];
        const std::size_t home = hashOf(f.folder, f.key()) & mask;
        // Movable into the hole unless its home lies after the hole, up to i.
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            index_[hole] = index_[i];
            hole = i;
        }
    }
    index_[hole] = 0;
}

KnownFile &FileTable::note(std::size_t folder, const TaskKey &key, bool &fresh) {
    if ((size_ + 1) * 16 > index_.size() * kMostFull) grow(size_ + 1);
    std::uint32_t *place = lookUp(folder, key);
    fresh = *place == 0;
    if (!fresh) return slots_[*place - 1];
    std::uint32_t slot = 0;
    if (!free_.empty()) {
        slot = free_.back();
        free_.pop_back();
        slots_[slot] = KnownFile();
    } else {
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    KnownFile &file = slots_[slot];
    file.folder = static_cast<std::uint16_t>(folder);
    file.count = key.count;
    file.digits_ = key.digits;
    file.live_ = true;
    *place = slot + 1;
    ++size_;
    return file;
}

KnownFile *FileTable::find(std::size_t folder, const TaskKey &key) {
    std::uint32_t *place = lookUp(folder, key);
    return place == nullptr || *place == 0 ? nullptr : &slots_[*place - 1];
}

KnownFile *FileTable::find(std::size_t folder, const std::string &leaf) {
    TaskKey key;
    return TaskKey::Of(leaf, key) ? find(folder, key) : nullptr;
}

void FileTable::push(Heap &heap, const KnownFile &file, std::uint32_t slot,
                     std::int64_t dueMs) {
    const bool byTime = &heap == &later_;
    heap.push_back(
        {byTime ? dueMs : file.count, byTime ? file.scheduled_ : OrderOf(file), slot});
    std::push_heap(heap.begin(), heap.end(), Before());
    const std::size_t standing = byTime ? inLater_ : &heap == &due_ ? inDue_ : inFirst_;
    if (heap.size() <= 2 * standing + kStaleSlack) return;
    const KnownFile::Queue queue = byTime           ? KnownFile::Queue::Later
                                   : &heap == &due_ ? KnownFile::Queue::Due
                                                    : KnownFile::Queue::First;
    // Entries twice over (a file queued, taken out and queued again) are
    // kept once.
    heap.erase(std::remove_if(heap.begin(), heap.end(),
                              [&](const Entry &e) { return !valid(e, queue); }),
               heap.end());
    std::sort(heap.begin(), heap.end(), [](const Entry &a, const Entry &b) {
        return std::tie(a.slot, a.first) < std::tie(b.slot, b.first);
    });
    heap.erase(std::unique(heap.begin(), heap.end(),
                           [](const Entry &a, const Entry &b) {
                               return a.slot == b.slot && a.first == b.first &&
                                      a.order == b.order;
                           }),
               heap.end());
    std::make_heap(heap.begin(), heap.end(), Before());
}

bool FileTable::valid(const Entry &e, KnownFile::Queue queue) {
    const KnownFile &f = slots_[e.slot];
    if (!f.live_ || f.queue_ != queue) return false;
    if (queue == KnownFile::Queue::Later) return f.scheduled_ == e.order;
    return f.count == e.first && OrderOf(f) == e.order;
}

void FileTable::drop(Heap &heap, KnownFile::Queue queue) {
    while (!heap.empty() && !valid(heap.front(), queue)) {
        std::pop_heap(heap.begin(), heap.end(), Before());
        heap.pop_back();
    }
}

void FileTable::unqueue(KnownFile &file) {
    // Its entry stays in the heap, and is passed over.
    switch (file.queue_) {
    case KnownFile::Queue::Later: --inLater_; break;
    case KnownFile::Queue::Due: --inDue_; break;
    case KnownFile::Queue::First: --inFirst_; break;
    case KnownFile::Queue::None: break;
    }
    file.queue_ = KnownFile::Queue::None;
}

void FileTable::forget(KnownFile &file) {
    unqueue(file);
    if (file.inProgress_) --inProgress_;
    --size_;
    const std::uint32_t slot = slotOf(file);
    unindex(file);
    file.live_ = false;
    file.history_.reset();
    free_.push_back(slot);
}

void FileTable::schedule(KnownFile &file, std::int64_t dueMs, bool inProgress) {
    unqueue(file);
    file.busy = false;
    if (file.inProgress_ != inProgress) {
        file.inProgress_ = inProgress;
        inProgress ? ++inProgress_ : --inProgress_;
    }
    if (dueMs == kNotDue) return;
    file.queue_ = KnownFile::Queue::Later;
    ++file.scheduled_;
    ++inLater_;
    push(later_, file, slotOf(file), dueMs);
}

void FileTable::scheduleFirst(KnownFile &file) {
    schedule(file, kNotDue, false);
    file.queue_ = KnownFile::Queue::First;
    ++inFirst_;
    push(first_, file, slotOf(file), 0);
}

KnownFile *FileTable::takeDue(std::int64_t nowMs) {
    const auto take = [this](Heap &heap) {
        KnownFile &f = slots_[heap.front().slot];
        std::pop_heap(heap.begin(), heap.end(), Before());
        heap.pop_back();
        unqueue(f);
        f.busy = true;
        return &f;
    };
    drop(first_, KnownFile::Queue::First);
    if (!first_.empty()) return take(first_);
    for (;;) {
        drop(later_, KnownFile::Queue::Later);
        if (later_.empty() || later_.front().first > nowMs) break;
        KnownFile &f = *take(later_);
        f.busy = false;
        f.queue_ = KnownFile::Queue::Due;
        ++inDue_;
        push(due_, f, slotOf(f), 0);
    }
    drop(due_, KnownFile::Queue::Due);
    return due_.empty() ? nullptr : take(due_);
}

std::int64_t FileTable::nextDueMs() {
    if (inDue_ > 0 || inFirst_ > 0) return 0;
    drop(later_, KnownFile::Queue::Later);
    return later_.empty() ? kNotDue : later_.front().first;
}

void FileTable::forEach(std::size_t folder, const std::function<void(KnownFile &)> &f) {
    for (KnownFile &file : slots_)
        if (file.live_ && file.folder == folder) f(file);
}

void FileTable::forgetIf(std::size_t folder,
                         const std::function<bool(const KnownFile &)> &gone) {
    for (KnownFile &file : slots_)
        if (file.live_ && file.folder == folder && !file.busy && gone(file))
            forget(file);
}

} // namespace taskdrop::tool
