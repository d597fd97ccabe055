#include "tr_cli/skills.hpp"

#include "args/builder.hpp"

namespace tr_cli {

build::ActionSet<skills::SkillsAction> skills_actions() {
  using S = skills::SkillsAction;
  using build::Cmd;
  build::ActionSet<S> set;
  set.add(Cmd<S::Install>("install",
                          "Install or update the skills in ~/.claude/skills, ~/.kiro/skills and ~/.agents/skills")
              .opt("dir", &S::Install::dir, {.help = "Install into this skills folder only"})
              .opt("force", &S::Install::force,
                   {.help = "Also replace copies you edited and skills of the same name Tallowreach didn't write"}));
  set.add(Cmd<S::List>("list", "The skills, and their state in each agent's skills folder")
              .opt("dir", &S::List::dir, {.help = "Show the state in this skills folder only"}));
  return set;
}

}  // namespace tr_cli
