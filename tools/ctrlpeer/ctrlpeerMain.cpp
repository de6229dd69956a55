/*
 * ctrlpeer: plays the frame controller (or the QVS side of the bridge) for a card.
 *   ctrlpeer --connect PORT | --listen PORT | --pty  [--state N] [--send OPCODE[:HEX]]... [--key MENUKEY]...
 *            [--seconds N] [--quiet-acks]
 * MENUKEY: open, close, previous, next, enter or back (one step).
 * Prints every packet the card sends, one per line, and the controller's panel
 * as the card has drawn it ("panel 1 |...|" and "panel 2 |...|", 16
 * characters each) after each drawing (one key's redraw) and whenever a change
 * between drawings (a marquee's step) shows once the card pauses.
 * A message the card did not acknowledge whole is named on stderr, and the
 * run then ends with status 1.
 */

#include "ctrlPeer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

static std::vector<uint8_t> parseHex(const char *text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        bytes.push_back((uint8_t)strtoul(pair, nullptr, 16));
    }
    return bytes;
}

/*
 * Prints the controller's panel as the card draws it. A drawing begins with the
 * card's clear (0x0020) and ends where the next begins or when the card pauses:
 * each drawing is printed once, as it stood at its end, also when keys come
 * back to back. Changes between drawings (a marquee's steps) are printed when
 * the card pauses and the panel differs from the one printed last.
 */
class PanelPrinter {
public:
    /* Prints the drawings that the packets before `end` not looked at yet end. */
    void scan(const std::vector<ctrlpeer::Packet> &packets, size_t end)
    {
        for (; scanned_ < end && scanned_ < packets.size(); scanned_++) {
            if (packets[scanned_].opcode != 0x0020)
                continue;
            if (drawing_)
                print(std::vector<ctrlpeer::Packet>(packets.begin(), packets.begin() + (long)scanned_));
            drawing_ = true;
        }
    }
    /* The card paused: the drawing in progress ends, or a change since the last print shows. */
    void pause(const std::vector<ctrlpeer::Packet> &packets)
    {
        scan(packets, packets.size());
        bool drawn = false;
        for (const ctrlpeer::Packet &p : packets)
            drawn = drawn || p.opcode == 0x0020 || p.opcode == 0x0021;
        if (!drawn)
            return;
        std::string text = textOf(ctrlpeer::panelOf(packets));
        if (drawing_ || text != shown_)
            print(packets);
    }

private:
    static std::string textOf(const ctrlpeer::Panel &panel)
    {
        return "panel 1 |" + (panel.line1 + std::string(16, ' ')).substr(0, 16) + "|\npanel 2 |" +
               (panel.line2 + std::string(16, ' ')).substr(0, 16) + "|\n";
    }
    void print(const std::vector<ctrlpeer::Packet> &packets)
    {
        shown_ = textOf(ctrlpeer::panelOf(packets));
        fputs(shown_.c_str(), stdout);
        drawing_ = false;
    }
    size_t scanned_ = 0;
    bool drawing_ = false; /* a drawing began and is not printed yet */
    std::string shown_;
};

int main(int argc, char **argv)
{
    ctrlpeer::CtrlPeer::Options options;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> sends;
    enum { NONE, CONNECT, LISTEN, PTY } mode = NONE;
    int port = 0, seconds = 10, state = -1;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--connect" && i + 1 < argc) {
            mode = CONNECT;
            port = atoi(argv[++i]);
        } else if (a == "--listen" && i + 1 < argc) {
            mode = LISTEN;
            port = atoi(argv[++i]);
        } else if (a == "--pty") {
            mode = PTY;
        } else if (a == "--state" && i + 1 < argc) {
            state = atoi(argv[++i]);
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = atoi(argv[++i]);
        } else if (a == "--key" && i + 1 < argc) {
            static const struct {
                const char *name;
                uint16_t opcode;
            } keys[] = {{"open", 0x0005}, {"close", 0x0006}, {"previous", 0x0024},
                        {"next", 0x0025},  {"enter", 0x0026}, {"back", 0x0027}};
            std::string key = argv[++i];
            bool known = false;
            for (const auto &k : keys) {
                if (key == k.name) {
                    bool stepped = k.opcode == 0x0024 || k.opcode == 0x0025;
                    sends.emplace_back(k.opcode, stepped ? std::vector<uint8_t>{1} : std::vector<uint8_t>());
                    known = true;
                }
            }
            if (!known) {
                fprintf(stderr, "ctrlpeer: unknown key %s (open, close, previous, next, enter, back)\n", key.c_str());
                return 2;
            }
        } else if (a == "--quiet-acks") {
            options.acknowledge = false;
        } else if (a == "--send" && i + 1 < argc) {
            const char *request = argv[++i];
            const char *colon = strchr(request, ':');
            sends.emplace_back((uint16_t)strtoul(request, nullptr, 16), colon ? parseHex(colon + 1) : std::vector<uint8_t>());
        } else {
            fprintf(stderr, "usage: ctrlpeer --connect PORT | --listen PORT | --pty [--state N] "
                            "[--send OPCODE[:HEX]]... [--key MENUKEY]... [--seconds N] [--quiet-acks]\n");
            return 2;
        }
    }
    ctrlpeer::CtrlPeer peer(options);
    if (mode == CONNECT && !peer.connectTcp((uint16_t)port, 5000)) {
        fprintf(stderr, "ctrlpeer: cannot connect to 127.0.0.1:%d\n", port);
        return 1;
    }
    if (mode == LISTEN && (!peer.listenTcp((uint16_t)port) || !peer.acceptOne(seconds * 1000))) {
        fprintf(stderr, "ctrlpeer: no connection on 127.0.0.1:%d\n", port);
        return 1;
    }
    if (mode == PTY)
        printf("pty %s\n", peer.openPty().c_str());
    if (mode == NONE) {
        fprintf(stderr, "ctrlpeer: choose --connect, --listen or --pty\n");
        return 2;
    }
    fflush(stdout);
    /* a message the card did not take whole is named, and the run fails */
    bool undelivered = false;
    auto send = [&](uint16_t opcode, const std::vector<uint8_t> &data) {
        if (!peer.sendMessage(opcode, data)) {
            fprintf(stderr, "ctrlpeer: message 0x%04X not delivered: %s\n", opcode, peer.sendError().c_str());
            undelivered = true;
        }
    };
    if (state >= 0)
        send(0x000C, {(uint8_t)state});
    for (const auto &s : sends)
        send(s.first, s.second);
    size_t shown = 0;
    PanelPrinter panel;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
        bool more = peer.waitFor([](const ctrlpeer::Packet &) { return true; }, 100, nullptr, shown);
        auto packets = peer.received();
        for (size_t p = shown; p < packets.size(); p++) {
            /* a drawing that this packet ends is printed before it */
            panel.scan(packets, p + 1);
            printf("%s\n", ctrlpeer::describe(packets[p]).c_str());
        }
        shown = packets.size();
        if (!more)
            panel.pause(packets);
        fflush(stdout);
    }
    panel.pause(peer.received());
    fflush(stdout);
    return undelivered ? 1 : 0;
}
