#pragma once

#include <QRect>
#include <QSize>

// The options dialog's layout in dialog units, written once: the dialog is built from it and
// its test places every control by it.
enum class OptionsItemKind { Group, RowGroup, RightText, Text, Edit, Check, Button, DefaultButton };

struct OptionsItem {
    const char* name; // the control's object name; null for one nothing refers to
    OptionsItemKind kind;
    QRect rect;
    const char* text;
    const char* buddy = nullptr; // the control a label's mnemonic focuses
};

// In stacking order and, but for the profile buttons that come after, in tab order. Every
// mnemonic is unique within the dialog.
inline constexpr OptionsItem kOptionsLayout[] = {
    {nullptr, OptionsItemKind::Group, QRect(7, 9, 194, 190), "Tunnel server information"},
    {nullptr, OptionsItemKind::RightText, QRect(13, 23, 82, 9),
     "&Hostname or IP address:", "tunnelHost"},
    {"tunnelHost", OptionsItemKind::Edit, QRect(100, 20, 87, 12), ""},
    {nullptr, OptionsItemKind::RightText, QRect(23, 37, 72, 9), "&Port number:", "tunnelPort"},
    {"tunnelPort", OptionsItemKind::Edit, QRect(100, 34, 87, 12), ""},
    {nullptr, OptionsItemKind::RightText, QRect(23, 53, 72, 9), "&Login:", "login"},
    {"login", OptionsItemKind::Edit, QRect(100, 50, 87, 12), ""},
    {nullptr, OptionsItemKind::RightText, QRect(23, 68, 72, 9), "Pass&word:", "password"},
    {"password", OptionsItemKind::Edit, QRect(100, 65, 87, 12), ""},
    {"loadGroup", OptionsItemKind::RowGroup, QRect(17, 81, 176, 51), "Lo&ad"},
    {"saveGroup", OptionsItemKind::RowGroup, QRect(16, 138, 176, 53),
     "Sa&ve as (shift-click to rename)"},
    {nullptr, OptionsItemKind::Group, QRect(210, 9, 191, 44), "Local network information"},
    {nullptr, OptionsItemKind::RightText, QRect(218, 23, 72, 9),
     "&Broadcast IP address:", "broadcastAddress"},
    {"broadcastAddress", OptionsItemKind::Edit, QRect(295, 20, 87, 12), ""},
    {nullptr, OptionsItemKind::RightText, QRect(246, 39, 44, 9), "Port &number:", "lanPort"},
    {"lanPort", OptionsItemKind::Edit, QRect(295, 36, 87, 12), ""},
    {nullptr, OptionsItemKind::Group, QRect(210, 60, 190, 65), "Advanced settings"},
    {"keepAlive", OptionsItemKind::Check, QRect(217, 75, 171, 10),
     "&Keep the tunnel connection alive"},
    {nullptr, OptionsItemKind::Text, QRect(228, 89, 163, 11),
     "Useful if there is no Zentrik running in the LAN."},
    {"filterTimeSync", OptionsItemKind::Check, QRect(217, 105, 183, 10),
     "&Filter time sync. related frames"},
    {nullptr, OptionsItemKind::Group, QRect(210, 129, 190, 41), "Tunnel encryption"},
    {"tls", OptionsItemKind::Check, QRect(217, 141, 171, 10), "&Encrypted (TLS)"},
    {nullptr, OptionsItemKind::RightText, QRect(213, 156, 68, 9),
     "Certificate &SHA-256:", "tlsFingerprint"},
    {"tlsFingerprint", OptionsItemKind::Edit, QRect(285, 154, 109, 12), ""},
    {"ok", OptionsItemKind::DefaultButton, QRect(245, 174, 50, 14), "&OK"},
    {"cancel", OptionsItemKind::Button, QRect(307, 174, 50, 14), "&Cancel"},
};

// The dialog's own size.
inline constexpr QSize kOptionsSize(408, 206);

// Profile n's Load or Save button: column (n - 1) % 3 and row (n - 1) / 3 of its group.
constexpr QRect ProfileButtonRect(int n, bool save) {
    constexpr int kColumnX[] = {23, 79, 135};
    constexpr int kLoadRowY[] = {92, 110};
    constexpr int kSaveRowY[] = {150, 170};
    const int i = n - 1;
    return QRect(kColumnX[i % 3], save ? kSaveRowY[i / 3] : kLoadRowY[i / 3], 50, 14);
}
