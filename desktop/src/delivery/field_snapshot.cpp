/*
 * Turns an edit field into a snapshot: its text with LF breaks and the selection as offsets into
 * that text. check_patterns() decides whether the field qualifies, then the text is read twice
 * under different limits, once as the value and once raw as the document the selection refers to.
 * snapshot() requires the two to agree, translates the offsets and reads the value again at the
 * end, so that text changing midway is refused.
 */
#include "delivery/accessibility_server.hpp"

#include <algorithm>

#include "core/base/utf16_text.hpp"

namespace kiv::delivery {

using namespace std::chrono_literals;

Result<UiaServer::Patterns> UiaServer::check_patterns(const ElementPtr& element, bool live) {
  auto info = check(element->info(), CallSite::field_info);
  if (!info) return fail(info.error());
  if (info->control_type != ports::kControlEdit || info->password || !info->enabled || !info->focusable)
    return fail(std::string(kUnverifiable));
  // A live field only needs readable text, since it is typed into. Otherwise the field must accept
  // a direct write, and the next test still demands readable text for the read-back.
  const bool has_value = live ? info->has_text : info->can_set_text;
  if (!has_value) {
    trace_failure(0, CallSite::field_without_value);
    return fail(std::string(kUnverifiable));
  }
  if (!info->has_text) {
    trace_failure(0, CallSite::field_without_text);
    return fail(std::string(kUnverifiable));
  }
  if (!info->editable) {
    json::Value v = stage_object("patterns_rejected");
    v["readonly"] = true;
    v["selection"] = 1;
    env_.write_trace(std::move(v));
    return fail(std::string(kUnverifiable));
  }
  return Patterns{*info};
}

Result<std::u16string> UiaServer::read_value_text(const ElementPtr& element) {
  // Asks for one unit more than allowed, so a text that is too long can be told from one of
  // exactly kMaxUnits.
  auto text = check(element->text(kMaxUnits + 1), CallSite::value_text);
  if (!text) return fail(text.error());
  json::Value v = stage_object("value_length");
  v["utf16_units"] = text->size();
  env_.write_trace(std::move(v));
  if (text->size() > kMaxUnits) return fail(std::string(kUnverifiable));
  auto utf8 = to_utf8(*text);
  if (!utf8) return fail(std::string(kUnverifiable));
  // Measured on the raw text, so a CR LF counts as two bytes here.
  if (utf8->size() >= 8192) {
    json::Value b = stage_object("value_byte_bound_rejected");
    b["utf8_bytes"] = utf8->size();
    env_.write_trace(std::move(b));
    return fail(std::string(kUnverifiable));
  }
  auto value = normalize_breaks_to_lf(*text);
  if (value.find(u'\0') != std::u16string::npos) return fail(std::string(kUnverifiable));
  return value;
}

// Returns the text with its original breaks, because the selection offsets index this form and not
// the normalised one.
Result<std::u16string> UiaServer::read_range_text(const ElementPtr& element) {
  auto text = check(element->text(kMaxRangeUnits), CallSite::range_text);
  if (!text) return fail(text.error());
  // A text that fills the limit may have been cut off, so it is refused rather than used with
  // offsets that might lie beyond it.
  if (text->size() >= kMaxRangeUnits) return fail(std::string(kUnverifiable));
  return std::move(*text);
}

// The document and the selection are read through the element's own text
// interface (its text and its selection offsets into that text), never found
// through an enclosing element, so they are the element's by the way they are
// read; what remains to check is that the request is still the one being
// served.
Result<bool> UiaServer::range_within_element(const UiaRequest& request) {
  if (auto ok = valid(request); !ok) return fail(ok.error());
  return true;
}

Result<UiaSnapshot> UiaServer::snapshot(const ElementPtr& element, const UiaRequest& request, bool live) {
  const auto refuse = [] { return fail(std::string(kUnverifiable)); };
  const auto within = [&]() -> Result<bool> { return range_within_element(request); };
  stage("snapshot_patterns");
  if (auto p = check_patterns(element, live); !p) return fail(p.error());
  auto value = read_value_text(element);
  if (!value) return fail(value.error());
  auto raw = read_range_text(element);
  if (!raw) return fail(raw.error());
  const std::u16string document = normalize_breaks_to_lf(*raw);
  {
    json::Value v = stage_object("snapshot_shape");
    v["value_units"] = value->size();
    v["document_units"] = document.size();
    v["value_single_lf"] = *value == u"\n";
    v["value_single_object"] = *value == u"\uFFFC";
    v["document_single_object"] = document == u"\uFFFC";
    env_.write_trace(std::move(v));
  }
  bool owned_object = false;
  // U+FFFC stands for an embedded object. A document of just that character beside an empty value
  // is treated as an empty field.
  if (document == u"\uFFFC" && value->empty()) {
    auto inside = within();
    if (!inside) return fail(inside.error());
    owned_object = *inside;
  }
  std::optional<std::u16string> owned_name;
  // A live field may present its own name as its text while the value is empty. With the document
  // "Search" and an empty value, it passes only if the name is also exactly "Search" once breaks
  // are normalised.
  if (live && !owned_object && value->empty() && !document.empty() && document != u"\n") {
    auto name = check(element->name(), CallSite::field_name);
    if (!name) return fail(name.error());
    if (name->size() >= kMaxRangeUnits) return refuse();
    auto name8 = to_utf8(*name);
    if (!name8 || name8->size() > 8191) return refuse();
    auto normalized = normalize_breaks_to_lf(*name);
    if (!normalized.empty() && normalized == document) {
      auto inside = within();
      if (!inside) return fail(inside.error());
      if (*inside) owned_name = normalized;
    }
    if (owned_name) {
      stage("owned_empty_name");
    }
  }
  const bool owned = owned_object || owned_name.has_value();
  // Apart from the two empty cases above, the document may differ from the value only by a final
  // LF.
  if (!(document == *value || units_match_allowing_final_lf(document, *value) || owned)) {
    json::Value v = stage_object("snapshot_document_mismatch");
    v["document_units"] = document.size();
    v["value_units"] = value->size();
    env_.write_trace(std::move(v));
    return refuse();
  }
  auto ranges = check(element->selections(), CallSite::field_selections);
  if (!ranges) return fail(ranges.error());
  // With no selection or several there is no single place for the insertion.
  if (ranges->size() != 1) {
    json::Value v = stage_object("selection_count_rejected");
    v["count"] = ranges->size();
    env_.write_trace(std::move(v));
    return refuse();
  }
  const auto sel = (*ranges)[0];
  const auto cmp = [](std::size_t a, std::size_t b) { return a < b ? -1 : (a > b ? 1 : 0); };
  // Gives 0 for a selection starting at the very beginning and 1 for any other.
  const int from_start = 1 - (sel.start == 0 ? 1 : 0);  // a start never lies before the text
  const int to_end = cmp(sel.end, raw->size());
  const int order = cmp(sel.start, sel.end);
  if (owned) {
    // A caret (its text is empty when start and end meet) within the element.
    auto inside = within();
    if (!inside) return fail(inside.error());
    // An empty field has no text of its own to select, so only a caret is accepted there.
    if (order != 0 || !*inside) return refuse();
  }
  // Some fields report a caret past the end of their text. With 5 raw units and start and end both
  // 6, to_end is 1 and order is 0, so the caret is kept and clipped to 5 below.
  bool end_caret = to_end > 0 && from_start >= 0 && order == 0;
  if (end_caret) {
    auto inside = within();
    if (!inside) return fail(inside.error());
    end_caret = *inside;
  }
  // Any other selection that runs past the text or ends before it starts is refused.
  if (!end_caret && (to_end > 0 || order > 0)) {
    json::Value v = stage_object("selection_bounds_rejected");
    v["from_start"] = from_start;
    v["to_end"] = to_end;
    v["order"] = order;
    env_.write_trace(std::move(v));
    return refuse();
  }
  const auto clip = [&](std::size_t at) { return std::min(at, raw->size()); };
  // An offset is translated by normalising the text before it and taking the length. In raw
  // "a\r\nb", offset 3 covers "a\r\n", which becomes "a\n", so the offset is 2.
  const std::u16string before = normalize_breaks_to_lf(std::u16string_view(*raw).substr(0, clip(sel.start)));
  const std::u16string through = normalize_breaks_to_lf(std::u16string_view(*raw).substr(0, clip(sel.end)));
  bool offsets_ok;
  if (owned_name) {
    // When the document is only the field's name, the caret may stand before or after all of it
    // but not inside. Both places become offset 0 of the empty value.
    offsets_ok = before == through && (before.empty() || before == document);
  } else if (end_caret) {
    stage("owned_end_caret");
    offsets_ok = units_match_allowing_final_lf(before, *value) && units_match_allowing_final_lf(through, *value);
  } else {
    offsets_ok = document.starts_with(before) && document.starts_with(through) && before.size() <= through.size();
  }
  if (!offsets_ok) {
    json::Value v = stage_object("selection_prefix_rejected");
    v["before"] = before.size();
    v["through"] = through.size();
    v["document"] = document.size();
    v["value"] = value->size();
    env_.write_trace(std::move(v));
    return refuse();
  }
  UiaSnapshot snap;
  snap.value = *value;
  snap.owned_name = owned_name;
  // The document may have a final LF that the value lacks. With "ab\n" against "ab", a caret at 3
  // becomes 2.
  snap.start = owned_name ? 0 : std::min(before.size(), value->size());
  snap.end = owned_name ? 0 : std::min(through.size(), value->size());
  // Marks a live field whose entire text is one LF with a caret in it. await_receipt() then also
  // accepts the insertion without that LF.
  if (live && *value == u"\n" && document == u"\n" && snap.start == snap.end && order == 0) {
    // The document range and the caret, both within the element.
    auto inside = within();
    if (!inside) return fail(inside.error());
    if (*inside) {
      stage("owned_empty_paragraph");
      snap.empty_paragraph = true;
    }
  }
  {
    json::Value v = stage_object("snapshot_offsets");
    v["start"] = snap.start;
    v["end"] = snap.end;
    env_.write_trace(std::move(v));
  }
  const std::u16string_view whole(snap.value);
  // An offset inside a surrogate pair would split a character. For a value that is a single pair,
  // a caret at 1 leaves half on each side and is refused.
  if (!is_valid_utf16(whole.substr(0, snap.start)) ||
      !is_valid_utf16(whole.substr(snap.start, snap.end - snap.start)) || !is_valid_utf16(whole.substr(snap.end)))
    return refuse();
  // Text, name and selection came from separate calls, so offsets may belong to a different text
  // if the value has changed since the first read.
  auto again = read_value_text(element);
  if (!again) return fail(again.error());
  if (*again != *value) {
    stage("snapshot_value_changed");
    return refuse();
  }
  return snap;
}

}  // namespace kiv::delivery
