// The objects one context serves, sorted by OID, and the answers to the
// master's Get, GetNext and GetBulk requests from them.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "exports/snmp/agentx_pdu.h"

namespace jx3snmp {

class MibView {
  public:
    void Add(Oid name, Value value) { binds_.push_back({std::move(name), std::move(value)}); }
    // Sorts what was added; a name added twice keeps its first value.
    void Finish();
    void Clear() { binds_.clear(); }

    const VarBind* Find(const Oid& name) const;
    // The first object after `start` (or at it, with `include`) and before
    // `end` (no bound when empty), or nullptr.
    const VarBind* Next(const Oid& start, bool include, const Oid& end) const;
    const std::vector<VarBind>& binds() const { return binds_; }

  private:
    std::vector<VarBind> binds_;
};

// Whether an OID names an instance of an object the MIB defines (a scalar's
// or a column's descendant): an absent one is then noSuchInstance, else
// noSuchObject.
using IsObjectInstance = std::function<bool(const Oid&)>;

// Limits on one answer: the master asks for no more than fits one SNMP
// message, but GetBulk's product is the peer's to choose.
inline constexpr std::size_t kMaxBulkBinds = 1024;

std::vector<VarBind> AnswerGet(const MibView& view, const std::vector<SearchRange>& ranges,
                               const IsObjectInstance& is_instance);
std::vector<VarBind> AnswerGetNext(const MibView& view, const std::vector<SearchRange>& ranges);
std::vector<VarBind> AnswerGetBulk(const MibView& view, const std::vector<SearchRange>& ranges,
                                   std::size_t non_repeaters, std::size_t max_repetitions);

}  // namespace jx3snmp
