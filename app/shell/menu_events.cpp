/*
 * Looks up the chosen item's id with menu_reaction and carries out the result; ids that yield None
 * have no effect.
 */
#include "shell/menu_events.h"

#include <string>

#include "platform/shell.h"
#include "shell/app_context.h"
#include "shell/menu_model.h"

void handle_menu_event(AppCore& core, const AppServices& services, std::string_view item_id) {
    const MenuReaction reaction = menu_reaction(item_id);
    switch (reaction.kind) {
    case MenuReactionKind::None:
        break;
    case MenuReactionKind::OpenAddress:
        // The opener may be unset, and then the choice does nothing; the callback ignores the
        // result, so a failure stays silent.
        if (services.open_uri)
            services.open_uri(std::string(reaction.address),
                              [](std::expected<void, std::string>) {});
        break;
    case MenuReactionKind::ShowAbout:
        // Sent whether or not the window could be brought forward.
        present_main_window();
        emit_show_about(core, kPackageVersion);
        break;
    }
}
