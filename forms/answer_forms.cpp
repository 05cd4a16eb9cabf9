#include "forms/answer_forms.h"

#include "common/json_text.h"
#include "model/jx3_50m_readings.h"
#include "model/jx3_50m_snapshot.h"

namespace jx3forms {

namespace {

std::string_view Unclosed(std::string_view body) {
    if (!body.empty() && body.back() == ')') body.remove_suffix(1);
    return body;
}

char ClassOf(char c) {
    if (c >= '0' && c <= '9') return '9';
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return 'A';
    return c;
}

bool IsPlaceholder(const std::string& f) {
    bool dash = false;
    for (const char c : f) {
        if (c == '-') {
            dash = true;
        } else if (c != '.') {
            return false;
        }
    }
    return dash;
}

// A number's form: digits, at most a sign in front and dots.
bool IsNumberForm(const std::string& f) {
    bool digit = false;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '9') {
            digit = true;
        } else if (f[i] != '.' && !(i == 0 && (f[i] == '-' || f[i] == '+'))) {
            return false;
        }
    }
    return digit;
}

bool SameField(const std::string& a, const std::string& b) {
    if (a == b) return true;
    if (a.size() != b.size()) return false;
    const bool a_none = IsPlaceholder(a), b_none = IsPlaceholder(b);
    if (a_none == b_none) return false;
    const std::string& number = a_none ? b : a;
    if (!IsNumberForm(number)) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] == '.') != (b[i] == '.')) return false;
    return true;
}

// Q1's status field: eight bits, each '0' or '1', whatever the form learned.
bool StatusBitsFit(jx3driver::Answer answer, std::string_view body) {
    if (answer != jx3driver::Answer::Q1) return true;
    static constexpr std::size_t kIndex =
        jx3driver::kFields[jx3driver::FieldIndex(jx3model::kStatusMember)].index;
    const std::vector<std::string_view> fields = jx3model::SplitFields(Unclosed(body));
    if (fields.size() <= kIndex) return false;
    const std::string_view bits = fields[kIndex];
    if (bits.size() != jx3model::kQ1StatusBits) return false;
    for (const char c : bits)
        if (c != '0' && c != '1') return false;
    return true;
}

}  // namespace

AnswerForm FormOf(std::string_view body) {
    AnswerForm form;
    for (const std::string_view f : jx3model::SplitFields(Unclosed(body))) {
        std::string classes(f.size(), ' ');
        for (std::size_t i = 0; i < f.size(); ++i) classes[i] = ClassOf(f[i]);
        form.fields.push_back(std::move(classes));
    }
    return form;
}

std::optional<std::string> Departure(const AnswerForm& form, const AnswerForm& seen,
                                     std::string_view seen_body) {
    if (seen.fields.size() != form.fields.size())
        return std::to_string(seen.fields.size()) + " fields where the UPS sends " +
               std::to_string(form.fields.size());
    for (std::size_t k = 0; k < form.fields.size(); ++k) {
        if (SameField(form.fields[k], seen.fields[k])) continue;
        // The text is looked up only for the log: a taken answer costs no split.
        const std::vector<std::string_view> texts = jx3model::SplitFields(Unclosed(seen_body));
        return "field " + std::to_string(k) + " is " +
               jx3common::JsonText(k < texts.size() ? texts[k] : std::string_view()) +
               " where the UPS sends the form " + jx3common::JsonText(form.fields[k]);
    }
    return std::nullopt;
}

std::string FormText(const AnswerForm& form) {
    std::string out = std::to_string(form.fields.size()) + " fields:";
    for (const std::string& f : form.fields) out += " " + f;
    return out;
}

FormBook::Verdict FormBook::Check(jx3driver::Answer answer, std::string_view bytes) {
    Book& book = books_[static_cast<std::size_t>(answer)];
    Verdict v;
    // Every "(" from which the rest is an answer to the command: a "(" of a
    // text field gives one too, and the learned form tells which is right.
    std::vector<std::size_t> starts;
    for (std::size_t open = bytes.find(jx3driver::kAnswerOpen); open != std::string_view::npos;
         open = bytes.find(jx3driver::kAnswerOpen, open + 1)) {
        const std::string_view body = bytes.substr(open + 1);
        if (jx3driver::BodyFits(answer, body) && StatusBitsFit(answer, body))
            starts.push_back(open + 1);
    }
    if (starts.empty()) {
        v.why = "not the form of an answer to this command";
        return v;
    }
    if (book.learned) {
        for (const std::size_t s : starts) {
            const std::string_view body = bytes.substr(s);
            if (Departure(*book.learned, FormOf(body), body)) continue;
            book.candidate.reset();
            book.repeats = 0;
            v.kind = Kind::Taken;
            v.start = s;
            return v;
        }
    }
    const std::string_view body = bytes.substr(starts.front());
    AnswerForm seen = FormOf(body);
    v.start = starts.front();
    if (!book.learned) {
        for (const AnswerForm& before : book.seen) {
            if (Departure(before, seen, body)) continue;
            book.learned = std::move(seen);
            book.seen.clear();
            v.kind = Kind::Taken;
            return v;
        }
        if (book.seen.size() == kSeenKept) book.seen.erase(book.seen.begin());
        book.seen.push_back(std::move(seen));
        v.kind = Kind::Learning;
        return v;
    }
    if (book.candidate && !Departure(*book.candidate, seen, body)) {
        ++book.repeats;
    } else {
        book.candidate = std::move(seen);
        book.repeats = 1;
    }
    if (book.repeats < kAdoptAfter) {
        v.start = std::string_view::npos;
        v.why = *Departure(*book.learned, *book.candidate, body);
        return v;
    }
    v.kind = Kind::Adopted;
    v.why = "was " + FormText(*book.learned) + "; now " + FormText(*book.candidate);
    book.learned = std::move(book.candidate);
    book.candidate.reset();
    book.repeats = 0;
    return v;
}

bool FormBook::Conforms(jx3driver::Answer answer, std::string_view from_paren) const {
    const std::optional<AnswerForm>& form = learned(answer);
    if (!form || from_paren.empty()) return false;
    const std::string_view body = from_paren.substr(1);
    return !Departure(*form, FormOf(body), body);
}

}  // namespace jx3forms
