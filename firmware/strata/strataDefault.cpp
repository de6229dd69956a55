/*
 * Runs the second stage of message execution, for opcodes that the firmware's own table in
 * strata_execute_message did not serve. defaultHandler first checks a per-opcode minimum data
 * length, and a short message gets a wrong-state NACK. Otherwise defaultServe answers the card's
 * MAC, IP, video and gfx configuration gets and sets, the hardware revision query and the frame
 * LED message, and some sets reboot when their trailing flag byte is set. Opcodes that the
 * platform claims return 0, so the caller's later handlers get them. Everything else is relayed to
 * qvsHandler when qvsRelay is set. A return of 1 means the message was answered.
 */
#include "strata/strataPrivate.h"

#include "hal/hal.h"
#include "pcodeProcessor/pcodeProcessor.h"
#include "platform/platform.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

/*
 * The second stage of message execution: the card's network and system
 * configuration messages, the frame LED, the opcodes the platform answers,
 * and the relay of everything else to the QVS application.
 */

#define DEF_LOG(priority, ...) log4c_category_log(strataCategory(), priority, __VA_ARGS__)

enum { FRAME_LED_PCODE_DATA = 8 }; /* slot, the frame LED message's 4 bytes, 3 zero bytes */

// The order fixes the wire layout: key i sits at data offset 4*i, so ipaddr is at 0, netmask at 4,
// gatewayip at 8, ipaddrserver1 at 12 and ipaddrserver2 at 16. SET_IP_CONFIG stores only the first
// three.
static const char *const gfxAddressKeys[5] = {"ipaddr", "netmask", "gatewayip", "ipaddrserver1", "ipaddrserver2"};

/* Reboot by run level: "/sbin/init 6" in a child, through the hal. */
static void strataRebootByRunLevel(const char *reason)
{
    DEF_LOG(LOG4C_PRIORITY_WARN, "%s", reason);
    // Flushes pending file writes, such as just-stored parameters, before the run-level change
    // starts.
    sync();
    halRunCommand("/sbin/init 6");
}

static int strataIsPlatformOpcode(uint16_t opcode)
{
    static const uint16_t platformOpcodes[] = {0x0008, 0x1218, 0x121A, 0x121E, 0x1220, 0x1603,
                                               0x1605, 0x233A, 0x233C, 0x6500, 0x6502};
    for (uint16_t o : platformOpcodes)
        if (o == opcode)
            return 1;
    // After the exact list, the 0x14n0 and 0x14n2 families match when the middle nibble n is 1 to
    // 9. For example, 0x1430 masks to 0x1400 with n 3 and matches, while 0x1400 (n 0) and 0x14A2
    // (n 10) do not.
    uint32_t n = (opcode >> 4) & 0xF;
    return ((opcode & 0xFF0F) == 0x1400 || (opcode & 0xFF0F) == 0x1402) && n >= 1 && n <= 9;
}

/* Fewest data bytes of each served opcode. */
static uint32_t defaultMinimumLength(uint16_t opcode)
{
    // Each length covers the highest byte its case reads. For 0x004C that is five 4-byte addresses
    // (bytes 0-19) plus the reboot flag at data[20], so 21. The default of 0 means no check.
    switch (opcode) {
    case 0x001A:
    case 0x0130:
        return 13;
    case 0x0046:
        return 13;
    case 0x0049:
        return 3;
    case 0x004C:
        return 21;
    case 0x103B:
        return 4;
    default:
        return 0;
    }
}

/* Stores several typed values; 0 when every one was written. */
static int storeIpList(const char *const *keys, int count, const uint8_t *data)
{
    int failed = 0;
    // Every key is tried even after one fails, and one failure is enough to return -1.
    for (int i = 0; i < count; i++)
        failed |= setIpParameter(keys[i], data + 4 * i, strataCategory()) != 0;
    return failed ? -1 : 0;
}

// Returns 1 when the message was answered with an ACK, a NACK or a reply. Returns 0 so that the
// caller can offer the opcode to its next handler.
static int defaultServe(uint32_t source, const uint8_t *data, uint32_t length, uint16_t opcode)
{
    log4c_category_t *category = strataCategory();
    switch (opcode) {
    case 0x0005:
        // Refused unless the link state is nonzero and qvsHandler accepts the message.
        if (strataGetCommState() == 0 || !qvsHandler(data, length, opcode))
            strata_send_nack(source, STRATA_NACK_INVALID);
        return 1;
    case 0x001A:
    case 0x0130:
        // The MAC comes from data bytes 6-11 and the reboot flag from byte 12. The ACK goes out
        // before the reboot command, so the controller is answered first.
        if (setMacParameter("ethaddr", data + 6, category) != 0) {
            strata_send_nack(source, STRATA_NACK_WRONG_STATE);
            return 1;
        }
        DEF_LOG(LOG4C_PRIORITY_INFO, "%s: setting MAC Address number OK", __func__);
        strata_send_ack(source);
        if (data[12]) {
            DEF_LOG(LOG4C_PRIORITY_WARN, "%s: SET_MAC_NEW rebooting", __func__);
            sync();
            halRunCommand("/sbin/reboot");
        }
        return 1;
    case 0x0044: {
        // Reply layout: byte 0 is 1, ipaddr is at 1-4, netmask at 5-8, gatewayip at 9-12 and
        // ethaddr at 13-18. The getters' results are not checked, so a failed read leaves zeros
        // there.
        uint8_t reply[19] = {1};
        getIpParameter("ipaddr", reply + 1, category);
        getIpParameter("netmask", reply + 5, category);
        getIpParameter("gatewayip", reply + 9, category);
        getMacParameter("ethaddr", reply + 13, category);
        strata_send_ack(source);
        strata_sendmsg(STRATA_MSG_REPLY, source, 0x0045, reply, sizeof reply);
        return 1;
    }
    case 0x0046:
        if (storeIpList(gfxAddressKeys, 3, data) != 0) {
            strata_send_nack(source, STRATA_NACK_WRONG_STATE);
            return 1;
        }
        strata_send_ack(source);
        updateMemBlockHandler(nullptr, 0);
        // The reboot flag is data byte 12, after the three 4-byte addresses. The ACK is sent
        // first, and the reboot waits rebootPauseMs after it.
        if (data[12]) {
            usleep(strataTiming.rebootPauseMs * 1000);
            strataRebootByRunLevel("defaultHandler: SET_IP_CONFIG rebooting");
        }
        return 1;
    case 0x0047: {
        DEF_LOG(LOG4C_PRIORITY_INFO, "GET_ULM_2_VIDEO_SYSTEM_CONFIG called");
        strata_send_ack(source);
        uint8_t reply[2] = {0xFF, 0xFF};
        // A failed read replies 0xFF 0xFF, as if the value had never been read.
        if (getParameterUint16("cardSDIindex", reply, category) != 0)
            reply[0] = reply[1] = 0xFF;
        strata_sendmsg(STRATA_MSG_REPLY, source, 0x0048, reply, 2);
        return 1;
    }
    case 0x0049: {
        DEF_LOG(LOG4C_PRIORITY_INFO, "SET_ULM_2_VIDEO_SYSTEM_CONFIG called");
        std::string marker = halPath("/usr/local/q7/logs/doNotPerformHotSwapScriptAction");
        // The marker file is created before the set and stays even when the set fails. A failed
        // open is ignored.
        int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
        if (setParameterUint16("cardSDIindex", data, category) != 0) {
            strata_send_nack(source, STRATA_NACK_WRONG_STATE);
            return 1;
        }
        strata_send_ack(source);
        if (data[2])
            strataRebootByRunLevel("defaultHandler: SET_ULM_2_VIDEO_SYSTEM_CONFIG rebooting");
        return 1;
    }
    case 0x004A: {
        DEF_LOG(LOG4C_PRIORITY_INFO, "GET_ULM_2_GFX_SYSTEM_CONFIG called");
        strata_send_ack(source);
        uint8_t reply[20] = {};
        for (int i = 0; i < 5; i++)
            getIpParameter(gfxAddressKeys[i], reply + 4 * i, category);
        strata_sendmsg(STRATA_MSG_REPLY, source, 0x004B, reply, sizeof reply);
        return 1;
    }
    case 0x004C:
        DEF_LOG(LOG4C_PRIORITY_INFO, "SET_ULM_2_GFX_SYSTEM_CONFIG called");
        if (storeIpList(gfxAddressKeys, 5, data) != 0) {
            strata_send_nack(source, STRATA_NACK_WRONG_STATE);
            return 1;
        }
        strata_send_ack(source);
        if (data[20])
            strataRebootByRunLevel("defaultHandler: SET_ULM_2_GFX_SYSTEM_CONFIG rebooting");
        return 1;
    case 0x1039: {
        strata_send_ack(source);
        // The low 4 bits of the main revision go to bits 6..3 and the low 3 bits of the extra
        // revision to bits 2..0, so bit 7 is always 0. For example, main 5 and extra 2 give 5<<3 |
        // 2 = 42.
        uint8_t revision = (uint8_t)((platformGetMainHwRev() & 0x0F) << 3 | (platformGetHwRevisionExtra() & 0x07));
        strata_sendmsg(STRATA_MSG_REPLY, source, 0x103A, &revision, 1);
        return 1;
    }
    case 0x103B: {
        /*
         * The LED manager's enable pcode of 12 bytes: the header (class 10, id 4) counting the 8 data
         * bytes that follow it, slot 0, the 4 bytes (LED id, blink count, blink rate, colour), zero padding.
         */
        uint8_t pcode[PCODE_HEADER_SIZE + FRAME_LED_PCODE_DATA] = {10, 4, 0, FRAME_LED_PCODE_DATA, 0,
                                                                   data[0], data[1], data[2], data[3]};
        // The pcode is processed before the ACK is sent, and its result is not checked.
        pcodeProcessor(sizeof pcode, pcode, category);
        strata_send_ack(source);
        return 1;
    }
    default:
        break;
    }
    // Returning 0 leaves platform opcodes to the handler that follows in strata_execute_message.
    if (strataIsPlatformOpcode(opcode) || platformIsPrivateStrataMessage(opcode)) {
        DEF_LOG(LOG4C_PRIORITY_DEBUG, "%s: This message will be handled by platformStrata().", __func__);
        return 0;
    }
    // With relaying off, the opcode falls through to the private handler and, failing that, to a
    // not-supported NACK.
    if (!strataLinkConfiguration.qvsRelay)
        return 0;
    if (!qvsHandler(data, length, opcode))
        strata_send_nack(source, STRATA_NACK_BUSY);
    return 1;
}

int defaultHandler(uint32_t source, const uint8_t *data, uint32_t length, uint16_t opcode)
{
    DEF_LOG(LOG4C_PRIORITY_DEBUG, "in %s", __func__);
    int handled;
    // A short message is NACKed here and reported as handled, so no later handler reads past its
    // data.
    if (length < defaultMinimumLength(opcode)) {
        DEF_LOG(LOG4C_PRIORITY_WARN, "%s: opcode 0x%04X needs %u data bytes, got %u", __func__, opcode,
                defaultMinimumLength(opcode), length);
        strata_send_nack(source, STRATA_NACK_WRONG_STATE);
        handled = 1;
    } else {
        handled = defaultServe(source, data, length, opcode);
    }
    DEF_LOG(LOG4C_PRIORITY_DEBUG, "out %s returned %d", __func__, handled);
    return handled;
}
