// The Linux desktop's equivalents of the apps never driven: password managers, settings apps and
// authentication prompts that Debian ships or that people commonly install, each by the file
// name of its program and the class of its windows (WM_CLASS), compared without case.
#include "Platform/Desktop/NeverDriven.hpp"

#include <array>

namespace vesk::platform {
namespace {

constexpr std::array<NeverDrivenApp, 40> apps{{
    // Password managers and keyrings.
    {"keepassxc", "KeePassXC"},
    {"keepassx", "KeePassX"},
    {"keepass2", "KeePass2"},  // runs under mono: its windows' class is what gives it away
    {"bitwarden", "Bitwarden"},
    {"1password", "1Password"},
    {"enpass", "Enpass"},
    {"qtpass", "QtPass"},
    {"seahorse", "Seahorse"},
    {"kwalletmanager5", "kwalletmanager5"},
    {"kwalletmanager", "kwalletmanager"},
    // Settings.
    {"gnome-control-center", "Gnome-control-center"},
    {"systemsettings", "systemsettings"},
    {"systemsettings5", "systemsettings5"},
    {"kcmshell5", "kcmshell5"},
    {"kcmshell6", "kcmshell6"},
    {"xfce4-settings-manager", "Xfce4-settings-manager"},
    {"xfce4-settings-editor", "Xfce4-settings-editor"},
    {"mate-control-center", "Mate-control-center"},
    {"lxqt-config", "lxqt-config"},
    // Authentication agents and prompts.
    {"polkit-gnome-authentication-agent-1", "Polkit-gnome-authentication-agent-1"},
    {"polkit-kde-authentication-agent-1", "polkit-kde-authentication-agent-1"},
    {"polkit-mate-authentication-agent-1", "Polkit-mate-authentication-agent-1"},
    {"xfce-polkit", "Xfce-polkit"},
    {"lxpolkit", "Lxpolkit"},
    {"lxqt-policykit-agent", "lxqt-policykit-agent"},
    {"gcr-prompter", "Gcr-prompter"},
    {"gcr-ssh-askpass", "Gcr-ssh-askpass"},
    {"pinentry", "Pinentry"},
    {"pinentry-gnome3", "Pinentry-gnome3"},
    {"pinentry-gtk-2", "Pinentry-gtk-2"},
    {"pinentry-gtk2", "Pinentry-gtk2"},
    {"pinentry-qt", "pinentry-qt"},
    {"pinentry-qt5", "pinentry-qt5"},
    {"pinentry-fltk", "Pinentry-fltk"},
    {"ssh-askpass", "Ssh-askpass"},
    {"gnome-ssh-askpass", "Gnome-ssh-askpass"},
    {"ksshaskpass", "ksshaskpass"},
    {"kwalletd5", "kwalletd5"},
    {"kwalletd6", "kwalletd6"},
    {"lxqt-sudo", "lxqt-sudo"},
}};

}  // namespace

std::span<const NeverDrivenApp> neverDrivenApps() { return apps; }

}  // namespace vesk::platform
