/*
 * Builds this card's discovery record and writes it into the FPGA FSM for VANC insertion on
 * bridges 0 and 2. Each probing cycle, it also turns the upstream cards' extracted records into a
 * table in shared memory. vancMetaDataClearBuffer creates the semaphore that the locking functions
 * wait on, and vancMetaDataInterfaceInit fills the fixed fields and sets up insertion. The field
 * setters change part of the record and rewrite it. discoveryInit prepares the probing rows. The
 * first accepted processDiscoveryInfo call only turns extraction on; later calls fill the table,
 * follow layout sync, update read flags, re-aim the rows and recompute presence, in that order.
 */
#include "probing/discovery.h"

#include "deviceManager/deviceManager.h"
#include "fwEnv/fwEnv.h"
#include "probing/probing.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <semaphore.h>

/*
 * The outgoing VANC discovery record and the incoming discovery statuses.
 * The record lives in the local discovery record memory (lent read-only to
 * the device services) and is only changed while semWriteReady is held, so a
 * rewrite always carries one consistent record.
 */

namespace {

// FSM word addresses and status fields. Records and set-up words are written as big-endian 16-bit
// words.
enum {
    BRIDGE0_RECORD = 0x0A00,
    BRIDGE2_RECORD = 0x0B00,
    BRIDGE0_ENABLE = 0x0920,
    BRIDGE2_ENABLE = 0x0930,
    SETUP_WORDS = 4,
    CONTROL_FROM_SETUP = 4,        /* the control word follows the 4 set-up words */
    EXTRACTION_ENABLE = 0x8E0A,
    CARD_INFO_BASE = 0x9000,
    CARD_INFO_STRIDE = 128,
    CARD_INFO_MAX_WORDS = 128,
    // Per upstream card, bit 15 of the status marks a packet as present, the low 10 bits give its
    // byte count, and all ones means the head is not configured.
    STATUS_PRESENT = 0x8000,
    STATUS_BYTES = 0x03FF,
    STATUS_NOT_CONFIGURED = 0xFFFF,
    VANC_STRUCTURE_VERSION = 256,
    // Byte offset of the layout-sync word inside a card's info. Below 27 received bytes, fillTable
    // copies only the words received instead of a whole entry.
    LAYOUT_SYNC_OFFSET = 54,
    LAYOUT_SYNC_MIN_BYTES_FOR_INFO = 27,
    /* VANC insertion set-up: line-number word (data count 30 in the low byte) and the identifiers (bit 9 set). */
    INSERTION_LINE = 0x0A00 | DISCOVERY_RECORD_SIZE,
    INSERTION_DID = 0x0200 | 0x51,
    INSERTION_SDID = 0x0200 | 0x07,
    INSERTION_DBN = 0x0200 | 0x01,
};

struct upstreamCard_t {
    // readFlag enables the probing row that reads info, and info is that row's destination.
    uint32_t readFlag;
    uint8_t info[DISCOVERY_CARD_INFO_SIZE];
};

struct discoveryBlock_t {
    upstreamCard_t cards[DISCOVERY_UPSTREAM_CARDS];
    uint16_t layoutSync[DISCOVERY_UPSTREAM_CARDS];
    // present is indexed by SDI index, not by table entry. presentBefore holds the previous
    // cycle's copy for the discovered/lost logs.
    uint8_t present[DISCOVERY_TABLE_ENTRIES];
    uint8_t presentBefore[DISCOVERY_TABLE_ENTRIES];
    /* Per table entry, the SDI index out of range last named (0: none); named again only when it changes. */
    uint16_t badIndexNamed[DISCOVERY_TABLE_ENTRIES];
};

// File-wide state, zero at start. lock only waits once semaphoreCreated is set.
struct {
    sem_t semWriteReady;
    int semaphoreCreated;
    log4c_category_t *category;
    uint8_t *sharedMemory;
    int extractionEnabled;
    int notConfiguredReported;
    discoveryBlock_t block;
} discovery;

// The record bytes live in localDiscoveryRecord, and every writer goes through this pointer.
uint8_t *const record = localDiscoveryRecord;

log4c_category_t *category()
{
    // Falls back to the probing category when discoveryInit has not set one.
    if (!discovery.category)
        discovery.category = log4c_category_get("ulm.firmware.probingSrvc");
    return discovery.category;
}

void putWord(uint8_t *bytes, uint32_t offset, uint16_t value)
{
    // Big-endian: value 0x1234 stores 0x12 then 0x34.
    bytes[offset] = (uint8_t)(value >> 8);
    bytes[offset + 1] = (uint8_t)value;
}

uint16_t getWord(const uint8_t *bytes, uint32_t offset)
{
    return (uint16_t)(bytes[offset] << 8 | bytes[offset + 1]);
}

void writeFsm(uint32_t address, const uint8_t *bigEndianWords, uint32_t count)
{
    // Failures are logged under the name vancMetaDataWrite whichever function called, and nothing
    // is returned.
    uint32_t status = deviceManagerAccess(DEVICE_WRITE, DEVICE_FSM_FPGA, address, 0, count, (void *)bigEndianWords);
    if (status != 0)
        log4c_category_log(category(), LOG4C_PRIORITY_ERROR, "%s: FPGA FSM write of %u words at 0x%04x failed (%u).",
                           "vancMetaDataWrite", count, address, status);
}

void writeFsmWord(uint32_t address, uint16_t value)
{
    uint8_t bytes[2];
    putWord(bytes, 0, value);
    writeFsm(address, bytes, 1);
}

uint16_t readFsmWord(uint32_t address)
{
    uint8_t bytes[2] = {0, 0};
    // The access status is ignored; a failed read yields the zero the buffer started with.
    deviceManagerAccess(DEVICE_READ, DEVICE_FSM_FPGA, address, 0, 1, bytes);
    return getWord(bytes, 0);
}

uint32_t recordAddress(uint32_t bridge)
{
    return bridge == 0 ? BRIDGE0_RECORD : BRIDGE2_RECORD;
}

uint32_t enableAddress(uint32_t bridge)
{
    return bridge == 0 ? BRIDGE0_ENABLE : BRIDGE2_ENABLE;
}

/* Writes the record to one bridge (0 or 2) and re-arms its insertion. Semaphore held. */
void writeBridge(uint32_t bridge)
{
    // The bridge number is written into the record itself, so the in-memory record keeps the
    // number of the last bridge written.
    putWord(record, DISCOVERY_OFFSET_BRIDGE, (uint16_t)bridge);
    writeFsm(recordAddress(bridge), record, DISCOVERY_RECORD_WORDS);
    // enable+1 is the first set-up word, so this writes the control word after the four set-up
    // words.
    writeFsmWord(enableAddress(bridge) + 1 + CONTROL_FROM_SETUP, 0x0001);
}

int lock(const char *function)
{
    // Returns 0 without waiting when the semaphore was never created. sem_wait is retried on any
    // failure, such as an interrupting signal.
    if (!discovery.semaphoreCreated) {
        log4c_category_log(category(), LOG4C_PRIORITY_ERROR, "%s: semaphore semWriteReady not created.", function);
        return 0;
    }
    while (sem_wait(&discovery.semWriteReady) != 0) {
    }
    return 1;
}

void unlock(void)
{
    sem_post(&discovery.semWriteReady);
}

/* Writes the record to bridge 0, 2 or both. Semaphore held. */
void writeBridges(uint32_t bridge)
{
    // DISCOVERY_BRIDGE_BOTH writes bridge 0 and then bridge 2; any other value outside 0 and 2
    // writes nothing.
    if (bridge == 0 || bridge == DISCOVERY_BRIDGE_BOTH)
        writeBridge(0);
    if (bridge == 2 || bridge == DISCOVERY_BRIDGE_BOTH)
        writeBridge(2);
}

/* A card further down the chain than the first of its system sees upstream cards on bridge 0. */
int hasUpstreamCards(void)
{
    // Slot 0, or a system of a single card, has no upstream cards.
    return platformGetAmountOfCardsInMyKvrSystem() > 1 && platformGetCardSlotIndex() > 0;
}

/*
 * Stores a field, then rewrites the record into the bridge(s). Every rewrite
 * carries the whole record, so a writer coming between the two steps writes
 * this field as well.
 */
void setField(const char *function, uint32_t offset, const uint8_t *bytes, uint32_t count, uint32_t bridge)
{
    // The field is stored even when no lock is available, but then no rewrite follows. The lock is
    // released before vancMetaDataWrite, which takes it again for the rewrite.
    int locked = lock(function);
    memcpy(record + offset, bytes, count);
    if (!locked)
        return;
    unlock();
    vancMetaDataWrite(bridge);
}

} // namespace

void vancMetaDataClearBuffer(log4c_category_t *cat)
{
    // The record is cleared on every call. The semaphore is created once, with count 1, shared
    // only between threads of this process.
    memset(record, 0, DISCOVERY_RECORD_SIZE);
    if (discovery.semaphoreCreated)
        return;
    if (sem_init(&discovery.semWriteReady, 0, 1) != 0) {
        log4c_category_log(cat, LOG4C_PRIORITY_ERROR, "%s: failed to create semaphore semWriteReady", __func__);
        return;
    }
    discovery.semaphoreCreated = 1;
}

void vancMetaDataInterfaceInit(log4c_category_t *cat)
{
    // The VLAN address variable is read when VLAN is in use.
    const char *variable = platformAreWeUsingVlan(cat) ? "ipaddrvlan2" : "ipaddr";
    char text[64];
    int ip[4] = {0, 0, 0, 0};
    if (fwEnvGetEnvCopy(variable, text, sizeof text) != 0 ||
        sscanf(text, "%d.%d.%d.%d", &ip[0], &ip[1], &ip[2], &ip[3]) != 4) {
        log4c_category_log(cat, LOG4C_PRIORITY_ERROR, "%s: no usable IP address in \"%s\".", __func__, variable);
        memset(ip, 0, sizeof ip);
    }
    int locked = lock(__func__);
    uint16_t cardId = (uint16_t)platformGetCardSlotIndex();
    putWord(record, 0, 0x0001);
    putWord(record, 2, 0x0001);
    putWord(record, DISCOVERY_OFFSET_CARD_ID, cardId);
    putWord(record, 6, 0xCAFE);
    putWord(record, 8, 0xBABE);
    putWord(record, DISCOVERY_OFFSET_FRAME_VALUE, platformGetStrataCardId());
    for (int i = 0; i < 4; i++)
        record[DISCOVERY_OFFSET_IP + i] = (uint8_t)ip[i];
    log4c_category_log(cat, LOG4C_PRIORITY_NOTICE,
                       "videoVancCardInfo discoveryInfo cardId logical ID is 0x%x size of vanc data is: %d Vanc Structure "
                       "version is %d",
                       cardId, (int)DISCOVERY_RECORD_SIZE, (int)VANC_STRUCTURE_VERSION);
    // The four set-up words in big-endian order: line word, DID, SDID, then DBN.
    static const uint8_t setup[SETUP_WORDS * 2] = {
        INSERTION_LINE >> 8, INSERTION_LINE & 0xFF, INSERTION_DID >> 8, INSERTION_DID & 0xFF,
        INSERTION_SDID >> 8, INSERTION_SDID & 0xFF, INSERTION_DBN >> 8, INSERTION_DBN & 0xFF};
    for (uint32_t bridge : {0u, 2u}) {
        log4c_category_log(cat, LOG4C_PRIORITY_NOTICE, "%s: Setting up FPGA FSM to insert Discovery info in VANC of bridge %d.",
                           __func__, (int)bridge);
        putWord(record, DISCOVERY_OFFSET_BRIDGE, (uint16_t)bridge);
        writeFsm(recordAddress(bridge), record, DISCOVERY_RECORD_WORDS);
        uint32_t enable = enableAddress(bridge);
        writeFsm(enable + 1, setup, SETUP_WORDS);
        uint32_t control = enable + 1 + CONTROL_FROM_SETUP;
        // Sets bit 0 of the control word and keeps its other bits.
        writeFsmWord(control, (uint16_t)(readFsmWord(control) | 1));
        uint16_t enableWord = readFsmWord(enable);
        // On bridge 0, insertion is switched off when upstream cards exist, because that bridge
        // then carries their records. Every other case switches insertion on.
        if (bridge == 0 && hasUpstreamCards())
            enableWord &= (uint16_t)~1;
        else
            enableWord |= 1;
        writeFsmWord(enable, enableWord);
    }
    if (locked)
        unlock();
}

void vancMetaDataWrite(uint32_t bridge)
{
    // Only 0, 2 and DISCOVERY_BRIDGE_BOTH are accepted.
    if (bridge != 0 && bridge != 2 && bridge != DISCOVERY_BRIDGE_BOTH) {
        log4c_category_log(category(), LOG4C_PRIORITY_ERROR, "%s: bad bridge %u.", __func__, bridge);
        return;
    }
    if (!lock(__func__))
        return;
    writeBridges(bridge);
    unlock();
}

void vancMetaDataGetRecord(uint8_t buffer[DISCOVERY_RECORD_SIZE])
{
    // The copy is made under the lock, so the caller gets one whole record. Without a semaphore
    // the copy is made unlocked.
    int locked = lock(__func__);
    memcpy(buffer, record, DISCOVERY_RECORD_SIZE);
    if (locked)
        unlock();
}

void discoveryIPAddressChanged(uint32_t frameIp)
{
    log4c_category_log(category(), LOG4C_PRIORITY_NOTICE, "discoveryIPAddressChanged!");
    log4c_category_log(category(), LOG4C_PRIORITY_NOTICE, "videoVancCardInfo discoveryInfo frameIp is 0x%x", frameIp);
    uint8_t bytes[6];
    // Six bytes from DISCOVERY_OFFSET_FRAME_IP: the frame IP as two big-endian words, high half
    // first, then the strata card id.
    putWord(bytes, 0, (uint16_t)(frameIp >> 16));
    putWord(bytes, 2, (uint16_t)frameIp);
    putWord(bytes, 4, platformGetStrataCardId());
    setField(__func__, DISCOVERY_OFFSET_FRAME_IP, bytes, sizeof bytes, DISCOVERY_BRIDGE_BOTH);
}

void discoveryFrameStatusChanged(uint16_t status)
{
    log4c_category_log(category(), LOG4C_PRIORITY_DEBUG, "discoveryFrameStatusChanged!");
    uint8_t bytes[2];
    putWord(bytes, 0, status);
    setField(__func__, DISCOVERY_OFFSET_FRAME_STATUS, bytes, sizeof bytes, DISCOVERY_BRIDGE_BOTH);
}

void discoverySetStrataFrameType(uint8_t type)
{
    log4c_category_log(category(), LOG4C_PRIORITY_DEBUG, "discoverySetStrataFrameType!");
    uint8_t bytes[2] = {type, 0};
    // Only one byte of the record is written.
    setField(__func__, DISCOVERY_OFFSET_FRAME_TYPE, bytes, 1, DISCOVERY_BRIDGE_BOTH);
}

void layoutSyncSetInfo(uint32_t head, const layoutSyncInfo_t *info)
{
    // Heads 0-3 are accepted. Heads 0 and 1 rewrite bridge 0, heads 2 and 3 rewrite bridge 2.
    if (!info || head > 3) {
        log4c_category_log(category(), LOG4C_PRIORITY_ERROR, "%s: bad arguments (head %u).", __func__, head);
        return;
    }
    log4c_category_log(category(), LOG4C_PRIORITY_INFO, "%s for head %d Done(%d), Started(%d) layoutNumber(%d)!",
                       "layoutSyncSetInfo", (int)head, (int)info->done, (int)info->started, (int)info->layoutNumber);
    // Byte 0 holds layoutNumber bits 0-7; byte 1 holds bits 8-13, started in bit 6 and done in bit
    // 7. Example: layoutNumber 0x123 with started gives bytes 0x23, 0x41.
    uint8_t bytes[2] = {(uint8_t)info->layoutNumber,
                        (uint8_t)(((info->layoutNumber >> 8) & 0x3F) | (info->started ? 0x40 : 0) | (info->done ? 0x80 : 0))};
    setField(__func__, DISCOVERY_OFFSET_LAYOUT_SYNC, bytes, sizeof bytes, head < 2 ? 0 : 2);
}

void discoveryInit(log4c_category_t *cat, void *sharedMemory)
{
    discovery.category = cat;
    log4c_category_log(category(), LOG4C_PRIORITY_DEBUG, "discoveryInit ");
    discovery.sharedMemory = (uint8_t *)sharedMemory;
    // Clearing presence here makes the first cycle log every present card as discovered.
    memset(&discovery.block, 0, sizeof discovery.block);
    discovery.extractionEnabled = 0;
    discovery.notConfiguredReported = 0;
    static const char *const names[DISCOVERY_UPSTREAM_CARDS] = {
        "Discovery: Read VideoCardInfo HEAD A, Vid 0.", "Discovery: Read VideoCardInfo HEAD A, Vid 1.",
        "Discovery: Read VideoCardInfo HEAD A, Vid 2.", "Discovery: Read VideoCardInfo HEAD A, Vid 3.",
        "Discovery: Read VideoCardInfo HEAD A, Vid 4."};
    // One row per upstream card, left disabled. aimRows sets each row's address, count,
    // destination and enable every cycle.
    for (uint32_t k = 0; k < DISCOVERY_UPSTREAM_CARDS; k++) {
        discoveryVideoCardInfoEnabled[k] = 0;
        probingAction &row = discoveryVideoCardInfoActions[k];
        row = probingAction();
        row.name = names[k];
        row.enable = &discoveryVideoCardInfoEnabled[k];
        row.blocking = 0;
        row.period = 2;
        row.parity = 3;
        row.device = DEVICE_FSM_FPGA;
        row.command = DEVICE_READ;
        row.priority = 2;
    }
    // This is not discovery.extractionEnabled, which stays 0 so that the first
    // processDiscoveryInfo call writes the FSM enable.
    discoveryExtractionEnabled = 1;
    log4c_category_log(category(), LOG4C_PRIORITY_DEBUG, "discoveryInit exit");
}

uint16_t probingDiscoveryUpstreamLayoutSync(uint32_t card)
{
    // A card index out of range gives 0.
    return card < DISCOVERY_UPSTREAM_CARDS ? discovery.block.layoutSync[card] : 0;
}

uint32_t probingDiscoverySdiIndexPresent(uint32_t index)
{
    return index < DISCOVERY_TABLE_ENTRIES ? discovery.block.present[index] : 0;
}

namespace {

uint16_t statusWord(uint32_t card)
{
    // Statuses are big-endian words in probingRawWords.discovery, one per card.
    return getWord((const uint8_t *)probingRawWords.discovery, 2 * card);
}

/* Step 3: the upstream cards' information and this card's own record into the discovery table. */
void fillTable(log4c_category_t *cat, uint8_t *table)
{
    // Remembers the first card without a usable record. This card's own record goes into that
    // entry, or into the entry after the last upstream card when all are filled.
    int firstEmpty = -1;
    for (uint32_t k = 0; k < DISCOVERY_UPSTREAM_CARDS; k++) {
        uint16_t status = statusWord(k);
        uint8_t *entry = table + DISCOVERY_TABLE_ENTRY_SIZE * k;
        upstreamCard_t &card = discovery.block.cards[k];
        if ((status & STATUS_PRESENT) && card.readFlag) {
            uint32_t bytes = status & STATUS_BYTES;
            // Example: status 0x8014 (20 bytes) copies 10 words, while 27 bytes or more copies a
            // whole entry.
            uint32_t words = bytes < LAYOUT_SYNC_MIN_BYTES_FOR_INFO ? bytes / 2 : (uint32_t)DISCOVERY_TABLE_ENTRY_WORDS;
            log4c_category_log(cat, LOG4C_PRIORITY_DEBUG,
                               "VidInfo2ShdMem:Wr data to ShdMem, Vid %d, packet Status 0x%04x, nbWords %d", (int)k, status,
                               (int)words);
            memcpy(entry, card.info, 2 * words);
        } else {
            log4c_category_log(cat, LOG4C_PRIORITY_DEBUG,
                               "VidInfo2ShdMem:Wr zero to ShdMem, Vid %d, packet Status 0x%04x, readVideoCardInfo %d",
                               (int)k, status, (int)card.readFlag);
            // Only the first word is zeroed, because updatePresence treats a zero first word as an
            // empty entry.
            putWord(entry, 0, 0);
            if (firstEmpty < 0)
                firstEmpty = (int)k;
        }
    }
    uint32_t own = firstEmpty < 0 ? (uint32_t)DISCOVERY_UPSTREAM_CARDS : (uint32_t)firstEmpty;
    uint8_t ownWords[DISCOVERY_RECORD_SIZE];
    // Takes the semaphore through vancMetaDataGetRecord.
    vancMetaDataGetRecord(ownWords);
    memcpy(table + DISCOVERY_TABLE_ENTRY_SIZE * own, ownWords, 2 * DISCOVERY_TABLE_ENTRY_WORDS);
}

/* Step 4: the upstream layout-sync words. */
void followLayoutSync(log4c_category_t *cat)
{
    for (uint32_t k = 0; k < DISCOVERY_UPSTREAM_CARDS; k++) {
        uint16_t status = statusWord(k);
        const upstreamCard_t &card = discovery.block.cards[k];
        uint32_t present = (status & STATUS_PRESENT) != 0;
        uint16_t word = 0;
        // The low byte comes first, matching the packing in layoutSyncSetInfo: bits 0-13 are the
        // layout number, bit 14 is started and bit 15 is done.
        if (present && card.readFlag && (status & STATUS_BYTES) >= DISCOVERY_LAYOUT_SYNC_MIN_BYTES)
            word = (uint16_t)(card.info[LAYOUT_SYNC_OFFSET + 1] << 8 | card.info[LAYOUT_SYNC_OFFSET]);
        else if (present && card.readFlag)
            continue;   /* too short to carry one: keep what we have */
        // A card that is absent or unread gives 0, which is logged once as a change.
        if (word == discovery.block.layoutSync[k])
            continue;
        discovery.block.layoutSync[k] = word;
        log4c_category_log(cat, LOG4C_PRIORITY_NOTICE,
                           "LayoutSync: ChangeDetected head %d, videoCard %d, present %d, layoutnb %d, started %d, done %d.",
                           0, (int)k, (int)present, word & 0x3FFF, (word >> 14) & 1, (word >> 15) & 1);
    }
}

/* Step 5: the read flags from the statuses. */
void updateReadFlags(log4c_category_t *cat)
{
    for (uint32_t k = 0; k < DISCOVERY_UPSTREAM_CARDS; k++) {
        uint16_t status = statusWord(k);
        upstreamCard_t &card = discovery.block.cards[k];
        // Clears the card's info and flag. The log appears once until discoveryInit resets
        // notConfiguredReported.
        if (status == STATUS_NOT_CONFIGURED) {
            if (!discovery.notConfiguredReported) {
                discovery.notConfiguredReported = 1;
                log4c_category_log(cat, LOG4C_PRIORITY_ERROR,
                                   "Discovery: FPGA head 0 not present or not configured. Reporting only once per head.");
            }
            memset(&card, 0, sizeof card);
        } else if ((status & STATUS_PRESENT) && (status & STATUS_BYTES)) {
            log4c_category_log(cat, LOG4C_PRIORITY_DEBUG, "Discovery: TRUE Vid %d, packet Status 0x%04x, before readVideoCardInfo %d",
                               (int)k, status, (int)card.readFlag);
            card.readFlag = 1;
        } else {
            log4c_category_log(cat, LOG4C_PRIORITY_DEBUG,
                               "Discovery: FALSE  Vid %d, packet Status 0x%04x, before readVideoCardInfo %d", (int)k, status,
                               (int)card.readFlag);
            card.readFlag = 0;
        }
    }
}

/* Step 6: rows 3-7 read what each present card sent. */
void aimRows(void)
{
    for (uint32_t k = 0; k < DISCOVERY_UPSTREAM_CARDS; k++) {
        uint32_t bytes = statusWord(k) & STATUS_BYTES;
        probingAction &row = discoveryVideoCardInfoActions[k];
        row.address = CARD_INFO_BASE + CARD_INFO_STRIDE * k;
        // The byte count is halved to words; a count above DISCOVERY_CARD_INFO_SIZE reads
        // CARD_INFO_MAX_WORDS instead.
        row.count = bytes <= DISCOVERY_CARD_INFO_SIZE ? bytes / 2 : (uint32_t)CARD_INFO_MAX_WORDS;
        row.destination = discovery.block.cards[k].info;
        discoveryVideoCardInfoEnabled[k] = discovery.block.cards[k].readFlag;
    }
}

/* Step 7: presence per SDI index from the table. */
void updatePresence(log4c_category_t *cat, const uint8_t *table)
{
    discoveryBlock_t &block = discovery.block;
    memcpy(block.presentBefore, block.present, sizeof block.present);
    memset(block.present, 0, sizeof block.present);
    for (uint32_t i = 0; i < DISCOVERY_TABLE_ENTRIES; i++) {
        const uint8_t *entry = table + DISCOVERY_TABLE_ENTRY_SIZE * i;
        // A nonzero word 0 marks an entry as used, and word 1 is its SDI index.
        uint16_t index = getWord(entry, 0) == 0 ? 0 : getWord(entry, 2);
        // An empty or valid entry clears its bad-index memory, so the same bad index is logged
        // again if it returns.
        if (index < DISCOVERY_TABLE_ENTRIES)
            block.badIndexNamed[i] = 0;
        if (getWord(entry, 0) == 0)
            continue;
        if (index >= DISCOVERY_TABLE_ENTRIES) {
            /* The record stays the same cycle after cycle: say it when it shows up, not at every cycle end. */
            if (block.badIndexNamed[i] != index)
                log4c_category_log(cat, LOG4C_PRIORITY_ERROR,
                                   "Error: shardeMem Discovery index %d has Presence valid but sdiIndex is out of range "
                                   "(%d).",
                                   (int)i, (int)index);
            block.badIndexNamed[i] = index;
            continue;
        }
        block.present[index] = 1;
    }
    for (uint32_t i = 0; i < DISCOVERY_TABLE_ENTRIES; i++)
        if (block.present[i] != block.presentBefore[i])
            log4c_category_log(cat, LOG4C_PRIORITY_NOTICE,
                               block.present[i] ? "Discovery: Kvr Card %d discovered." : "Discovery: Kvr Card %d lost.",
                               (int)i);
}

} // namespace

void processDiscoveryInfo(log4c_category_t *cat, uint32_t ok)
{
    log4c_category_log(cat, LOG4C_PRIORITY_DEBUG, "ProcessDiscoveryInfo");
    // Nothing happens on a failed probe cycle or before discoveryInit has set the shared memory.
    if (!ok || !discovery.sharedMemory)
        return;
    if (!discovery.extractionEnabled) {
        log4c_category_log(cat, LOG4C_PRIORITY_NOTICE, "%s: Enabling Discovery Extraction from VANC (FPGA FSM).",
                           "processDiscoveryInfo");
        log4c_category_log(cat, LOG4C_PRIORITY_DEBUG, "Probing: Writing at address 0x%04x, the value 0x%04x\n",
                           (unsigned)EXTRACTION_ENABLE, 0x0001u);
        writeFsmWord(EXTRACTION_ENABLE, 0x0001);
        discovery.extractionEnabled = 1;
        return;
    }
    // Each card slot has its own PROBING_BLOCK_SIZE block in shared memory, and the table sits at
    // DISCOVERY_TABLE_OFFSET inside it.
    uint8_t *table = discovery.sharedMemory + PROBING_BLOCK_SIZE * platformGetCardSlotIndex() + DISCOVERY_TABLE_OFFSET;
    // First words are cleared so that entries not filled below read as empty.
    for (uint32_t i = 0; i < DISCOVERY_TABLE_ENTRIES; i++)
        putWord(table, DISCOVERY_TABLE_ENTRY_SIZE * i, 0);
    fillTable(cat, table);
    followLayoutSync(cat);
    // Read flags are updated after the table and layout-sync steps use them. Those steps therefore
    // rely only on info read by rows enabled on the previous cycle.
    updateReadFlags(cat);
    aimRows();
    updatePresence(cat, table);
}
