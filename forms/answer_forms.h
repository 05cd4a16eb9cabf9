// The form of each UPS's answers. A serial line of this protocol has no
// checksum and no parity, so a damaged byte is told only by the answer's
// form: a real unit sends each answer with the same fields every time, each
// field the same width with its dot and sign in the same places ("014",
// "06932", "49.9", "---.-"). The form is learned from a UPS's first two
// agreeing answers to each command; an answer of another form is refused,
// and a new form (a firmware update) is adopted once it has come back a
// few times in a row.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/jx3_50m_fields.h"

namespace jx3forms {

// The form of one answer: each field as one class a byte ('9' a digit, 'A'
// a letter, any other byte itself), a closing ")" left out.
struct AnswerForm {
    std::vector<std::string> fields;
};

// `body`: the answer's bytes after its "(", up to its carriage return.
AnswerForm FormOf(std::string_view body);

// Where `seen` departs from `form`, for the log ("21 fields where the UPS
// sends 20"); nullopt when it has the form. A placeholder ("---.-") has the
// form of a number of its width with its dot in the same place: a reading
// may come and go.
std::optional<std::string> Departure(const AnswerForm& form, const AnswerForm& seen,
                                     std::string_view seen_body);

// The form as the log shows it: "20 fields: 999.9 ---.- ...".
std::string FormText(const AnswerForm& form);

class FormBook {
  public:
    // An answer's form seen this many times in a row, all refused, is
    // taken as the UPS's new form.
    static constexpr int kAdoptAfter = 3;
    // Forms of answers kept while learning.
    static constexpr std::size_t kSeenKept = 4;

    enum class Kind {
        Taken,     // of the UPS's form
        Learning,  // no form agreed on yet; a second answer decides
        Refused,   // not of the UPS's form, or of no answer to the command
        Adopted,   // the new form of the UPS, taken
    };
    struct Verdict {
        Kind kind = Kind::Refused;
        // Where the answer's text begins in the bytes (after its "("); npos
        // when refused.
        std::size_t start = std::string_view::npos;
        std::string why;  // refused: what departs; adopted: old and new form
    };

    // `bytes`: what came up to the answer's carriage return.
    Verdict Check(jx3driver::Answer answer, std::string_view bytes);
    // Whether an answer (from its "(" on) has the form learned for its
    // command; false while none is.
    bool Conforms(jx3driver::Answer answer, std::string_view from_paren) const;
    // The form learned for the answers to a command, if any.
    const std::optional<AnswerForm>& learned(jx3driver::Answer answer) const {
        return books_[static_cast<std::size_t>(answer)].learned;
    }

  private:
    struct Book {
        std::optional<AnswerForm> learned;
        // An answer's form waiting for repeats (a change of the learned
        // form), and how often it came in a row.
        std::optional<AnswerForm> candidate;
        int repeats = 0;
        // Before learning: the forms of the last few answers; one that
        // comes a second time among them is learned, so a line that damages
        // every other answer still lets the UPS's form be found.
        std::vector<AnswerForm> seen;
    };
    std::array<Book, jx3driver::kPollCommandCount> books_;  // by answer
};

}  // namespace jx3forms
