/*
 * Renders a delivery plan as Markdown within a byte limit. Both public functions settle the plan's
 * identity, one by digesting the plan and the other by taking it from an encoding already made,
 * then hand over to renderProven. That checks the limit and runs the section renderers in a fixed
 * order over one shared markdownView. Sections do not report a full view; the view remembers it,
 * and renderProven turns it into an error after the last section, so partial text is never
 * returned. Reasons, descriptions and expected values are escaped, while values inside code spans
 * are written as they stand.
 */
#include "delivery/compiler/render.h"

#include <string>
#include <string_view>
#include <vector>

#include "delivery/json/canonical.h"
#include "delivery/records/limits.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

// The view's text, bounded as it is written. The first write that does not
// fit sets overflow and writes nothing; every later call is skipped before
// any formatting, so a plan far past its limit costs only the text that fits.
class markdownView {
 public:
  // The cast would turn a negative limit into a huge one, so renderProven checks the range before
  // it builds a view.
  explicit markdownView(std::int64_t limit) : limit_(static_cast<std::size_t>(limit)) {}

  void write(std::string_view text) {
    if (overflow_) return;
    // The subtraction cannot wrap, because every append has passed this test and so the size never
    // exceeds the limit. With a limit of 10 and 8 bytes held, a text of 2 bytes still fits and one
    // of 3 sets overflow.
    if (limit_ - builder_.size() < text.size()) {
      overflow_ = true;
      return;
    }
    builder_.append(text);
  }

  // The piece is formatted in full before write sees it, so it goes in whole or not at all.
  template <class... Args>
  void printf(std::string_view format, const Args&... args) {
    if (overflow_) return;
    write(Sprintf(format, args...));
  }

  // Text and newline are two writes, so the text may fit and the newline not; overflow is then set
  // and the whole view is refused.
  template <class... Args>
  void line(std::string_view format, const Args&... args) {
    printf(format, args...);
    write("\n");
  }

  bool overflow() const { return overflow_; }
  // Moves the text out, so the view is spent afterwards. It does not look at overflow; the caller
  // must do that first.
  std::string take() && { return std::move(builder_); }

 private:
  std::string builder_;
  std::size_t limit_;
  bool overflow_ = false;
};

// One left-to-right pass; a replacement is never looked at again.
std::string markdownText(std::string_view text) {
  std::string out;
  // A lower bound only, since each escape adds bytes: x*y has 3 bytes and comes out with 4.
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      // The ampersand is escaped too, or a text that already spells an entity would be shown as
      // the character it stands for.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\\':
      case '`':
      case '*':
      case '_':
      case '[':
      case ']':
        out.push_back('\\');
        out.push_back(c);
        break;
      default: out.push_back(c); break;
    }
  }
  return out;
}

// An empty list gets no heading either; the count among the blast radius lines already shows the
// zero.
void renderNamedList(markdownView& view, std::string_view name, const std::vector<std::string>& values) {
  if (values.empty()) return;
  view.printf("\n### %s\n\n", name);
  for (const std::string& v : values) {
    if (view.overflow()) return;
    view.printf("- `%s`\n", v);
  }
}

// Unlike the two list writers below, this one writes a word for an empty list, so that the line of
// needs does not end bare.
void renderMarkdownCodeList(markdownView& view, const std::vector<std::string>& values) {
  if (values.empty()) {
    view.write("none");
    return;
  }
  for (std::size_t i = 0; i < values.size() && !view.overflow(); ++i) {
    if (i > 0) view.write(", ");
    view.printf("`%s`", values[i]);
  }
}

// Escapes the values but not the separator, which callers give as plain punctuation. An empty list
// writes nothing.
void renderMarkdownTextList(markdownView& view, const std::vector<std::string>& values, std::string_view separator) {
  for (std::size_t i = 0; i < values.size() && !view.overflow(); ++i) {
    if (i > 0) view.write(separator);
    view.write(markdownText(values[i]));
  }
}

// Leaves the values unescaped because renderStages opens a code span around them, where a
// backslash would be shown as text.
void renderPlainList(markdownView& view, const std::vector<std::string>& values, std::string_view separator) {
  for (std::size_t i = 0; i < values.size() && !view.overflow(); ++i) {
    if (i > 0) view.write(separator);
    view.write(values[i]);
  }
}

// Returns raw text, which renderCheck escapes as a whole. Type digest from output image_ref of
// stage web/build_1 gives "digest from web/build_1/image_ref"; a kind other than output is written
// as a literal.
std::string renderExpectedValue(const ValueExpression& expected) {
  if (expected.kind == "output") return expected.type + " from " + expected.stage + "/" + expected.output;
  return expected.type + " literal " + expected.value;
}

std::string_view boolWord(bool b) { return b ? "true" : "false"; }

// The order of the tests decides: a component with no earlier form is a create even when it is
// marked retired.
std::string_view impactLabel(const ComponentImpact& entry) {
  if (!entry.before) return "create";
  if (entry.retired) return "retire";
  return "update";
}

void renderHeader(markdownView& view, std::string_view identity, const PlanSpec& p) {
  view.line("# Delivery plan `%s`", identity);
  view.line("");
  view.line("- Repository: `%s`", p.subject.repository);
  view.line("- Pull request: `%d`", p.subject.pullRequest);
  view.line("- Base: `%s`", p.subject.baseCommit);
  view.line("- Reviewed head: `%s`", p.subject.headCommit);
  view.line("- Engine: `%s`", p.engine);
  view.line("- Active policy: `%s`", p.activePolicy);
  view.line("- Classification: **%s**", p.noEffect ? "no-effect" : "effectful");
  view.line("- Policy change barrier: `%s`", boolWord(p.policyChange));
  if (p.policyActivation) {
    view.line("- Proposed policy activation: `%s/%s`", p.policyActivation->stage, p.policyActivation->output);
  } else {
    view.line("- Proposed policy activation: none");
  }
  view.line("- Admission ready: `%s`", boolWord(p.statePrecondition.admissionReady));
  // The reasons are derived here from the plan's fields, and several can hold at once. If none
  // does, the line ends after the colon and its blank.
  if (!p.statePrecondition.admissionReady) {
    std::vector<std::string> blockers;
    if (p.writeback) blockers.emplace_back("same-PR writeback is required");
    if (p.statePrecondition.policyBarrier != "none") blockers.emplace_back("an earlier policy barrier is unsettled");
    // An unsettled base holds back only a plan with effects.
    if (!p.noEffect && p.statePrecondition.settledSource != p.subject.baseCommit) {
      blockers.emplace_back("the effectful base is not settled");
    }
    view.write("- Admission blockers: ");
    renderMarkdownTextList(view, blockers, "; ");
    view.write("\n");
  }
}

void renderBlastRadius(markdownView& view, const BlastRadius& b) {
  view.line("");
  view.line("## Blast radius");
  view.line("");
  // The stage and proposal counts are numbers stored in the blast radius, not counted from the
  // plan's lists; the other counts are list sizes.
  view.line("- Components: %d", b.components.size());
  view.line("- Stages: %d", b.stages);
  view.line("- Coordinate proposals: %d", b.allocations);
  view.line("- Creates: %d", b.creates.size());
  view.line("- Updates: %d", b.updates.size());
  view.line("- Replacements: %d", b.replacements.size());
  view.line("- Destroys: %d", b.destroys.size());
  renderNamedList(view, "Creates", b.creates);
  renderNamedList(view, "Updates", b.updates);
  renderNamedList(view, "Replacements", b.replacements);
  renderNamedList(view, "Destroys", b.destroys);
}

void renderImpact(markdownView& view, const PlanSpec& p) {
  view.line("");
  view.line("## Affected components");
  view.line("");
  if (p.impact.empty()) view.line("None.");
  for (const ComponentImpact& entry : p.impact) {
    if (view.overflow()) return;
    view.printf("- `%s` (%s): ", entry.component, impactLabel(entry));
    renderMarkdownTextList(view, entry.reasons, ", ");
    view.write("\n");
  }
}

void renderProposals(markdownView& view, const PlanSpec& p) {
  view.line("");
  view.line("## Proposed coordinates");
  view.line("");
  if (p.coordinateProposals.empty()) view.line("None.");
  for (const CoordinateProposal& c : p.coordinateProposals) {
    if (view.overflow()) return;
    // Only the number of artifact slots is shown, not their names.
    view.line("- `%s`: `%s` -> `%s` (%s via `%s`; %d unresolved artifact slots)", c.component, c.from, c.to, c.bump,
              c.policy, c.artifactSlots.size());
  }
}

// The format must take five strings in the order observer, kind, resource, expected value,
// freshness; the two callers differ only in the label. Overflow is tested here because the
// arguments, escaping included, would be evaluated before line could skip them.
void renderCheck(markdownView& view, std::string_view format, const CheckSpec& check) {
  if (view.overflow()) return;
  view.line(format, check.observer, check.kind, check.resource, markdownText(renderExpectedValue(check.expected)),
            check.freshness);
}

void renderStages(markdownView& view, const PlanSpec& p) {
  view.line("");
  view.line("## Stages");
  view.line("");
  if (p.stages.empty()) view.line("None.");
  std::size_t number = 0;
  for (const PlanStage& s : p.stages) {
    // Past the limit nothing more is formatted; stop walking the stages too.
    if (view.overflow()) return;
    // Numbers start at 1 and follow the order of p.stages, which is not sorted here.
    view.line("%d. `%s`", ++number, s.id);
    view.line("   - Action: `%s` via `%s`", s.action, s.provider);
    view.line("   - Executor: `%s`", s.executor);
    view.line("   - Credential class: `%s`", s.credentialClass);
    view.write("   - Needs: ");
    renderMarkdownCodeList(view, s.needs);
    view.write("\n");
    for (const EffectSpec& e : s.effects) {
      if (view.overflow()) return;
      // The description stands outside a code span and so is escaped; the resource stands inside
      // one and is not.
      view.line("   - Effect: **%s** `%s` \u2014 %s", e.kind, e.resource, markdownText(e.description));
    }
    for (const CheckSpec& c : s.predicates) {
      renderCheck(view, "   - Predicate: `%s/%s` on `%s` expects %s; freshness `%s`", c);
    }
    for (const CheckSpec& c : s.postconditions) {
      renderCheck(view, "   - Final proof: `%s/%s` on `%s` expects %s; freshness `%s`", c);
    }
    for (const PermissionGrant& g : s.permissions) {
      if (view.overflow()) return;
      // The span opened here is closed by the printf below. Verbs keep their stored order, and an
      // empty verb list leaves an empty span.
      view.write("   - Permission: `");
      renderPlainList(view, g.verbs, ",");
      view.printf("` on `%s`\n", g.resourcePrefix);
    }
  }
}

void renderDebt(markdownView& view, const PlanSpec& p) {
  view.line("");
  view.line("## Delivery debt");
  view.line("");
  if (p.debt.empty()) view.line("None.");
  for (const DebtDisposition& d : p.debt) {
    if (view.overflow()) return;
    // An action other than carry is written as a resolve and names its stage.
    if (d.action == "carry") {
      view.line("- `%s` for `%s`: carry", d.id, d.component);
    } else {
      view.line("- `%s` for `%s`: resolve in `%s`", d.id, d.component, d.stage);
    }
  }
}

// The one section that can fail by itself, since it takes a digest; hence the Status.
Status renderWriteback(markdownView& view, const PlanSpec& p) {
  view.line("");
  view.line("## Same-PR writeback");
  view.line("");
  if (!p.writeback) {
    view.line("None; this plan is at the materialization fixed point.");
    return {};
  }
  // The plan's own digest covers the patch, so past the limit, where nothing
  // is written any more, its digest cannot fail and is not worth taking.
  if (view.overflow()) return {};
  const WritebackPatch& w = *p.writeback;
  auto patch = canonicalDigest(w);
  if (!patch) return Failf("identifying writeback patch for rendering: %w", patch.error());
  view.line("- Cycle: `%s`", w.spec.cycle);
  view.line("- Expected head: `%s`", w.spec.expectedHead);
  view.line("- Patch: `%s`", patch->identity);
  for (const WritebackFile& f : w.spec.writes) {
    if (view.overflow()) return {};
    view.line("- Replace `%s` (`%s` -> `%s`)", f.path, f.beforeDigest, f.afterDigest);
  }
  return {};
}

// The view of a plan whose identity has been proven.
Result<std::string> renderProven(std::string_view identity, std::int64_t limit, const Plan& plan) {
  // Both ends of the range are accepted. The test must come before the view is built, as the view
  // holds the limit unsigned.
  if (limit < 1 || limit > kHardLimits.maxViewBytes) {
    return Failf("delivery plan view limit %d is outside 1..%d", limit, kHardLimits.maxViewBytes);
  }

  markdownView view(limit);
  const PlanSpec& p = plan.spec;
  renderHeader(view, identity, p);
  renderBlastRadius(view, p.blastRadius);
  renderImpact(view, p);
  renderProposals(view, p);
  renderStages(view, p);
  renderDebt(view, p);
  MORVAK_TRY(renderWriteback(view, p));
  // One test after all sections is enough, because overflow is never cleared.
  if (view.overflow()) return Failf("delivery plan view exceeds %d bytes; refusing to truncate", limit);
  return std::move(view).take();
}

}  // namespace

// The identity's form is checked first, then the plan's size, its digest and the match, and the
// limit last, in renderProven. A wrong identity with a bad limit is therefore reported as a wrong
// identity.
Result<std::string> RenderMarkdown(std::string_view identity, std::int64_t limit, const Plan& plan) {
  MORVAK_TRY(validateDigest("delivery plan identity", identity));
  // Bound the plan before it is encoded for its digest.
  if (auto size = canonicalJSONSize(plan, kHardLimits.maxPlanBytes); !size) {
    return Failf("delivery plan is too large to render safely: %w", size.error());
  }
  auto digest = canonicalDigest(plan);
  if (!digest) return Failf("identifying plan for rendering: %w", digest.error());
  // The caller's identity heads the view, so it must be the plan's own digest.
  if (digest->identity != identity) {
    return Failf("delivery plan identity %s does not match semantic payload %s", identity, digest->identity);
  }
  return renderProven(identity, limit, plan);
}

// The caller must pass the encoding of this same plan, as the identity is checked only for its
// form and then printed as the plan's.
Result<std::string> RenderEncodedMarkdown(const EncodedRecord& encoded, std::int64_t limit, const Plan& plan) {
  // Bytes past the ceiling are refused as RenderMarkdown refuses them.
  if (static_cast<std::int64_t>(encoded.bytes.size()) > kHardLimits.maxPlanBytes) {
    return RenderMarkdown(encoded.identity, limit, plan);
  }
  // The encoding is the plan's own: counting, encoding and hashing it again
  // could only give the same bytes and identity.
  MORVAK_TRY(validateDigest("delivery plan identity", encoded.identity));
  return renderProven(encoded.identity, limit, plan);
}

}  // namespace morvak::delivery
