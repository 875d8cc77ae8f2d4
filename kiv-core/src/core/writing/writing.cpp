/*
 * Decides from the wording of a transcript how it should be written, using plain substring
 * searches in fixed word lists. The lowered transcript gives a scene, with the application context
 * consulted only when the words settle nothing. The scene then narrows the preset, and the layout
 * comes from an instruction outside quotes, else from a matching profile rule, else from the
 * scene's default. The order of the checks carries meaning throughout, because the lists overlap
 * and the first match wins.
 */
#include "core/writing/writing.hpp"

#include <span>

#include "core/base/unicode.hpp"
#include "core/base/utf8.hpp"
#include "core/profile/profile.hpp"

namespace kiv {

namespace {

using Words = std::span<const std::string_view>;

// Matches bytes without regard to word boundaries, so "server" is also found in "servers". The
// lists must not hold an empty string, which would match every text.
bool contains_any(std::string_view text, Words words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// English entries are in lower case because this list is matched against the lowered transcript.
constexpr std::string_view kTechnicalObjects[] = {"进程", "服务", "日志",    "队列",    "服务器", "部署",  "配置",
                                                  "订单", "报表", "process", "service", "logs",   "queue", "server"};
// The trailing space in the English verbs keeps "check " from matching "checked" or "checking".
constexpr std::string_view kActionVerbs[] = {"检查", "核对", "查看",   "排查",     "重启",     "启动",   "停止",
                                             "部署", "汇报", "check ", "inspect ", "restart ", "deploy "};
// These phrases often contain an action verb, as "检查通过" contains "检查", so a finished job also sets
// the verb flag. This list is what tells a report from a request.
constexpr std::string_view kDonePhrases[] = {"检查通过", "检查正常", "核对完成", "排查完成", "部署完成", "重启完成",
                                             "已经部署", "已部署",   "已经重启", "已重启",   "测试正常", "测试通过"};
constexpr std::string_view kRequests[] = {"先检查", "先核对",   "请检查",   "请核对", "帮我检查", "帮我排查", "去检查",
                                          "去核对", "检查一下", "核对一下", "请重启", "先重启",   "先部署",   "请部署"};
constexpr std::string_view kReadOnlyWords[] = {"只读", "先别修", "别改任务", "不要改配置", "read only", "read-only"};
constexpr std::string_view kTechnicalMarkers[] = {"traceback", "exception", "报错",     "堆栈",         "exit code",
                                                  "systemd",   "system d",  "返回码",   "timeout",      "time out",
                                                  "开发机",    "开发环境",  "生产环境", "线上还没验证", "线上未验证"};
// Too general to decide alone; they count only next to a technical object.
constexpr std::string_view kTechnicalStatusWords[] = {"测试正常",   "测试通过", "尚未验证", "还没验证", "怀疑",
                                                      "可能是网络", "版本",     "failed",   "untested"};
constexpr std::string_view kChatPhrases[] = {"有空吗",   "想跟你吃",   "明天再聊",     "接着聊吧",     "晚安",
                                             "想安静待", "今天有点累", "这几天有点忙", "are you free", "talk tomorrow"};
// Searched for in the application context, not in the transcript.
constexpr std::string_view kAgentTools[] = {"codex", "hermes", "gemini", "chatgpt", "claude", "cursor", "windsurf"};
constexpr std::string_view kDocumentKinds[] = {"会议纪要",      "技术笔记",        "技术记录",       "实验记录",
                                               "需求文档",      "需求说明",        "项目记录",       "文档整理",
                                               "meeting notes", "technical notes", "incident report"};
constexpr std::string_view kTimeWords[] = {"星期", "周一", "周二", "周三", "周四", "周五", "周六",
                                           "周日", "周天", "下周", "本周", "今天", "明天", "后天"};
constexpr std::string_view kPlanWords[] = {"我打算", "我计划", "我准备",    "明天先",
                                           "今天先", "周末先", "i plan to", "tomorrow first"};
constexpr std::string_view kVerbatimWords[] = {"原样", "逐字", "verbatim"};
constexpr std::string_view kSingleParagraphWords[] = {"不要换行", "不换行",           "不要分行",
                                                      "整段连写", "single paragraph", "no line breaks"};
constexpr std::string_view kNoNumberingWords[] = {"不要编号", "不编号", "不用编号", "不加编号", "no numbering"};
constexpr std::string_view kNumberingWords[] = {"请编号", "逐项编号", "按编号"};

constexpr std::string_view kMultiStepStoppers[] = {"原样", "示例", "例子", "不对", "不是", "改成",  "说反",
                                                   "取消", "可能", "也许", "没定", "未定", "不确定"};
constexpr std::string_view kStepVerbs[] = {"检查", "核对", "查看", "发",   "寄",   "更新", "买",
                                           "取",   "接",   "去",   "沟通", "整理", "确认", "确定"};

// Example: "部署完成" has an object and a verb, both "部署", but it is also a done phrase without a
// request, so it skips the tasks branch and ends as technical. "部署完成，请检查日志" adds the request "请检查"
// and becomes tasks.
Scene classify_scene(std::string_view t, std::string_view app_context, const std::vector<std::string>& task_apps) {
  const bool has_object = contains_any(t, kTechnicalObjects);
  const bool has_verb = contains_any(t, kActionVerbs);
  const bool has_done = contains_any(t, kDonePhrases);
  const bool has_request = contains_any(t, kRequests);
  if (contains_any(t, kReadOnlyWords) && !has_done) return Scene::tasks;
  if (has_object && has_verb && (has_request || !has_done)) return Scene::tasks;
  if (contains_any(t, kTechnicalMarkers)) return Scene::technical;
  if (has_object && contains_any(t, kTechnicalStatusWords)) return Scene::technical;
  if (is_document_request(t) || (has_object && has_done)) return Scene::technical;
  // Stands before the application checks, so small talk dictated into a task application remains
  // chat.
  if (contains_any(t, kChatPhrases)) return Scene::chat;
  const std::string p = unicode::to_lower(app_context);
  for (const auto& app : task_apps) {
    const std::string name = unicode::to_lower(utf8::trim(app));
    // The minimum of three characters keeps short names from matching by chance inside other
    // words. It also excludes an empty entry, which would be found in every context.
    if (utf8::char_count(name) >= 3 && p.find(name) != std::string::npos) return Scene::tasks;
  }
  if (contains_any(p, kAgentTools)) return Scene::tasks;
  return Scene::chat;
}

}  // namespace

bool is_document_request(std::string_view lowered) { return contains_any(lowered, kDocumentKinds); }

// Example: "先检查日志，然后更新配置，最后确认结果" splits into three parts holding "检查", "更新" and "确认", so it
// counts. Stopper words reject the text at once, since a correction or a doubt means the steps are
// not settled.
bool is_multi_step(std::string_view text) {
  if (contains_any(text, kMultiStepStoppers)) return false;
  const std::string_view first = "先";
  const auto first_pos = text.find(first);
  if (first_pos == std::string_view::npos) return false;
  const std::string_view after_first = text.substr(first_pos + first.size());
  const std::string_view last = "最后";
  const auto last_pos = after_first.find(last);
  if (last_pos == std::string_view::npos) return false;
  const std::string_view middle = after_first.substr(0, last_pos);
  // "再" is tried only when "然后" is missing between the first and last markers.
  std::string_view then = "然后";
  auto then_pos = middle.find(then);
  if (then_pos == std::string_view::npos) {
    then = "再";
    then_pos = middle.find(then);
  }
  if (then_pos == std::string_view::npos) return false;
  const std::string_view part1 = middle.substr(0, then_pos);
  const std::string_view part2 = middle.substr(then_pos + then.size());
  const std::string_view part3 = after_first.substr(last_pos + last.size());
  if (!contains_any(part1, kStepVerbs) || !contains_any(part2, kStepVerbs)) return false;
  return contains_any(part3, kStepVerbs);
}

// Example: a quoted "不换行" with straight marks becomes 11 spaces, 9 for the characters and 2 for
// the marks. Marks of another kind inside a quotation do not nest; they are blanked like other
// content.
std::string text_outside_quotes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t closing = 0;
  bool in_quote = false;
  utf8::for_each(text, [&](char32_t cp, std::size_t pos, std::size_t len) {
    if (in_quote) {
      out.append(len, ' ');
      if (cp == closing) in_quote = false;
      return;
    }
    switch (cp) {
      case U'"': closing = U'"'; break;
      case U'`': closing = U'`'; break;
      case U'\u201C': closing = U'\u201D'; break;
      case U'\u300C': closing = U'\u300D'; break;
      case U'\u300E': closing = U'\u300F'; break;
      // The reset matters: after a quotation ends, closing still holds its mark, and without this
      // the next ordinary character would open a new quotation.
      default: closing = 0; break;
    }
    if (closing != 0) {
      in_quote = true;
      out.append(len, ' ');
    } else {
      out.append(text.substr(pos, len));
    }
  });
  return out;
}

WritingPlan plan_writing(std::string_view transcript, std::string_view app_context,
                         const std::vector<std::string>& task_apps, const Profile& profile) {
  WritingPlan plan;
  const std::string t = unicode::to_lower(transcript);
  plan.scene = classify_scene(t, app_context, task_apps);

  switch (plan.scene) {
    case Scene::chat: plan.preset = Preset::message; break;
    case Scene::tasks:
      // A plan needs either planning words, or three ordered steps together with a time word.
      // Steps without a time remain actions.
      plan.preset = ((is_multi_step(transcript) && contains_any(t, kTimeWords)) || contains_any(t, kPlanWords))
                        ? Preset::plan
                        : Preset::actions;
      break;
    case Scene::technical: plan.preset = is_document_request(t) ? Preset::document : Preset::technical_record; break;
  }

  // Layout words inside quotation marks are content to be written, not instructions, so they are
  // blanked before the search.
  const std::string u = text_outside_quotes(transcript);
  bool decided = false;
  // A request for verbatim text suppresses the layout words as a whole; the layout then comes from
  // the profile or the default, and single_paragraph stays false.
  if (!contains_any(u, kVerbatimWords)) {
    const bool sp = contains_any(u, kSingleParagraphWords);
    plan.single_paragraph = sp;
    if (contains_any(u, kNoNumberingWords)) {
      plan.layout = Layout::paragraph;
      decided = true;
    } else if (contains_any(u, kNumberingWords)) {
      // Numbered lines need line breaks, so a wish for a single paragraph outweighs a wish for
      // numbering.
      plan.layout = sp ? Layout::paragraph : Layout::numbered;
      decided = true;
    } else if (sp) {
      plan.layout = Layout::paragraph;
      decided = true;
    }
    if (decided) plan.layout_source = LayoutSource::current_instruction;
  }
  if (!decided) {
    // The first rule for the scene wins and later ones for the same scene are ignored. With
    // personalization off no rule is considered, even if some are stored.
    const Rule* rule = nullptr;
    if (profile.personalization) {
      for (const auto& r : profile.rules) {
        if (r.scope == plan.scene) {
          rule = &r;
          break;
        }
      }
    }
    if (rule) {
      plan.layout = rule->layout;
      plan.layout_source = LayoutSource::confirmed_preference;
    } else {
      plan.layout = plan.scene == Scene::tasks ? Layout::numbered : Layout::paragraph;
      plan.layout_source = LayoutSource::default_layout;
    }
  }
  return plan;
}

}  // namespace kiv
