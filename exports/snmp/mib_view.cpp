/*
 * Keeps one context's objects as a list sorted by OID and answers Get, GetNext and GetBulk from it
 * by binary search. Objects are added in any order, so Finish must run after the last Add and
 * before a lookup: Find and Next rely on sorted, unique names. GetNext and GetBulk share one step
 * that turns a miss into endOfMibView, so running out of objects is an answer and not an error.
 */
#include "exports/snmp/mib_view.h"

#include <algorithm>

namespace jx3snmp {

namespace {

bool NameLess(const VarBind& a, const VarBind& b) {
    return a.name < b.name;
}

// The exception carries the range's own start as its name, so AnswerGetBulk can copy the name back
// into the range without moving it.
VarBind NextBind(const MibView& view, const SearchRange& r) {
    if (const VarBind* b = view.Next(r.start, r.include, r.end)) return *b;
    return VarBind{r.start, Value::Exception(ValueType::EndOfMibView)};
}

}  // namespace

// The sort has to be stable: equal names stay in the order they were added, and unique keeps the
// first of each run.
void MibView::Finish() {
    std::stable_sort(binds_.begin(), binds_.end(), NameLess);
    binds_.erase(std::unique(binds_.begin(), binds_.end(),
                             [](const VarBind& a, const VarBind& b) { return a.name == b.name; }),
                 binds_.end());
}

const VarBind* MibView::Find(const Oid& name) const {
    const auto it = std::lower_bound(binds_.begin(), binds_.end(), VarBind{name, {}}, NameLess);
    return it != binds_.end() && it->name == name ? &*it : nullptr;
}

// With objects 1.1, 1.2 and 1.3, a start of 1.1 gives 1.2 without include and 1.1 with it. An end
// of 1.2 is exclusive, so the first case then gives nullptr.
const VarBind* MibView::Next(const Oid& start, bool include, const Oid& end) const {
    const VarBind key{start, {}};
    auto it = include ? std::lower_bound(binds_.begin(), binds_.end(), key, NameLess)
                      : std::upper_bound(binds_.begin(), binds_.end(), key, NameLess);
    if (it == binds_.end()) return nullptr;
    if (!end.empty() && !(it->name < end)) return nullptr;
    return &*it;
}

std::vector<VarBind> AnswerGet(const MibView& view, const std::vector<SearchRange>& ranges,
                               const IsObjectInstance& is_instance) {
    std::vector<VarBind> out;
    out.reserve(ranges.size());
    for (const SearchRange& r : ranges) {
        if (const VarBind* b = view.Find(r.start)) {
            out.push_back(*b);
        } else {
            out.push_back(
                {r.start, Value::Exception(is_instance(r.start) ? ValueType::NoSuchInstance
                                                                : ValueType::NoSuchObject)});
        }
    }
    return out;
}

std::vector<VarBind> AnswerGetNext(const MibView& view, const std::vector<SearchRange>& ranges) {
    std::vector<VarBind> out;
    out.reserve(ranges.size());
    for (const SearchRange& r : ranges) out.push_back(NextBind(view, r));
    return out;
}

// While objects last, three ranges with one non-repeater and two repetitions give 1 + 2 * 2 = 5
// binds, row by row. Zero repetitions leave just the non-repeaters.
std::vector<VarBind> AnswerGetBulk(const MibView& view, const std::vector<SearchRange>& ranges,
                                   std::size_t non_repeaters, std::size_t max_repetitions) {
    std::vector<VarBind> out;
    const std::size_t n = std::min(non_repeaters, ranges.size());
    for (std::size_t i = 0; i < n; ++i) out.push_back(NextBind(view, ranges[i]));
    std::vector<SearchRange> repeaters(ranges.begin() + static_cast<std::ptrdiff_t>(n),
                                       ranges.end());
    std::vector<VarBind> row;
    for (std::size_t rep = 0; rep < max_repetitions && !repeaters.empty(); ++rep) {
        row.clear();
        bool any = false;
        for (SearchRange& r : repeaters) {
            VarBind b = NextBind(view, r);
            any = any || b.value.type != ValueType::EndOfMibView;
            // The next repetition goes on from this one's name, past it.
            r.start = b.name;
            r.include = false;
            row.push_back(std::move(b));
        }
        // A repetition past the end of every range says nothing new; the
        // first one is sent all the same, so each range gets its answer.
        if (!any && rep > 0) break;
        for (VarBind& b : row) {
            // A full answer ends here even in the middle of a row.
            if (out.size() >= kMaxBulkBinds) return out;
            out.push_back(std::move(b));
        }
        if (!any) break;
    }
    return out;
}

}  // namespace jx3snmp
