/*
 * Reads a session configuration, an XML document of <session> elements, from a file or from bytes
 * received through a DataReader, and applies the session whose id matches to SessionConfig's
 * fields, probe switches, method sets and filters. SessionConfigParser owns one expat parser whose
 * start and end callbacks go to startElement and endElement, which route each element by the
 * section flags kept in ConfigFileState. readFromFile and readFromText replace fileState_ and
 * filterConfig_ before parsing, so each read starts from empty filters and state. readFromFile
 * also keeps a private temporary copy of the file, which loadDocument later serves and
 * deleteTempFile removes. writeConfigFile sends the kept document as id, length and bytes, the
 * first three parts that read() takes in.
 */
#include "SessionConfig.h"

#include "DataReader.h"
#include "DataWriter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expat.h>
#include <unistd.h>

namespace {

// Size of the pieces read from a file or from the stream, and of the stack buffers that hold them.
constexpr size_t BLOCK = 8192;
// expat takes an int length; received documents are fed in pieces below that.
constexpr size_t MAX_PIECE = 1u << 30;

// expat passes attributes as a null-terminated array of name/value pairs, so the walk steps by
// two; a null array or a missing name gives null.
const char *attribute(const char **attributes, const char *name)
{
    for (const char **a = attributes; a && a[0]; a += 2)
        if (strcmp(a[0], name) == 0)
            return a[1];
    return nullptr;
}

// Only the exact text "true" counts as true, so "TRUE" or "1" read as false; `absent` is used only
// when the attribute is missing.
bool boolAttribute(const char **attributes, const char *name, bool absent)
{
    const char *value = attribute(attributes, name);
    return value ? strcmp(value, "true") == 0 : absent;
}

// The whole text must be consumed, so "12x" and "" are refused, as are values beyond long long;
// *out is left untouched on failure.
bool parseWholeNumber(const char *text, long long *out)
{
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE)
        return false;
    *out = value;
    return true;
}

// A continuation byte has the bit form 10xxxxxx.
bool isContinuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

// Encodes a unit below 0x10000 as three bytes; here it is only called with a surrogate half from
// 0xD800 to 0xDFFF.
void appendThreeByteUnit(std::string *out, unsigned unit)
{
    *out += static_cast<char>(0xE0 | (unit >> 12));
    *out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (unit & 0x3F));
}

// The VM names classes and methods in its modified UTF-8, which writes a
// character beyond U+FFFF as its two UTF-16 halves of three bytes each; the
// XML parser gives the same character as one 4-byte sequence. A name the
// document compares with the VM's names is turned into the VM's form, or it
// would never match.
// Anything that is not a whole 4-byte sequence is kept as it came.
std::string toVmNameForm(const char *text)
{
    std::string out;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    // Example: U+1F600 arrives as F0 9F 98 80; c - 0x10000 is 0xF600, giving halves 0xD83D and
    // 0xDE00, written as ED A0 BD and ED B8 80.
    for (size_t i = 0; p[i] != '\0';) {
        // The checks short-circuit, and the terminating NUL is not a continuation byte, so a
        // sequence cut off by the end of the text never reads past it.
        if ((p[i] & 0xF8) == 0xF0 && isContinuation(p[i + 1]) && isContinuation(p[i + 2]) && isContinuation(p[i + 3])) {
            unsigned c = ((p[i] & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) | (p[i + 3] & 0x3Fu);
            // Values above 0x10FFFF and overlong forms below 0x10000 fail here and are copied byte
            // by byte.
            if (c >= 0x10000 && c <= 0x10FFFF) {
                appendThreeByteUnit(&out, 0xD800 + ((c - 0x10000) >> 10));
                appendThreeByteUnit(&out, 0xDC00 + ((c - 0x10000) & 0x3FF));
                i += 4;
                continue;
            }
        }
        out += static_cast<char>(p[i]);
        i++;
    }
    return out;
}

// Pairs a probe name with its index in probeSwitches.
struct NamedProbe {
    const char *name;
    int type;
};

// Built-in probes are matched by exact name before any type attribute is looked at; the numbers
// are indices into probeSwitches.
const NamedProbe NAMED_PROBES[] = {
    {"builtin.JdbcProbe", 1},
    {"builtin.JmsProbe", 2},
    {"builtin.JndiProbe", 3},
    {"builtin.ServletProbe", 4},
    {"builtin.ClassProbe", 5},
    {"builtin.ThreadInterceptor", 6},
    {"builtin.TriggerInterceptor", 7},
    {"builtin.ExceptionalMethodInterceptor", 8},
    {"builtin.TrackingInterceptor", 9},
    {"builtin.FileProbe", 10},
    {"builtin.SocketProbe", 11},
    {"builtin.ProcessProbe", 12},
    {"builtin.RmiProbe", 32},
    {"builtin.WsProbe", 33},
};

// The persistence probe is recognised by this name or by PERSISTENCE_TYPE, and switches only the
// providers it names, never an index of its own.
const char *const PERSISTENCE_PROBE = "builtin.PersistenceProbe";
constexpr int PERSISTENCE_TYPE = 14;
// The persistence probe switches one probe type per persistence provider it was told about.
const NamedProbe PERSISTENCE_PROVIDERS[] = {
    {"hibernate3", 14},
    {"hibernate4", 15},
    {"eclipseLink23", 16},
    {"openJpa21", 17},
};

// mkstemp picks a unique name and creates the file exclusively; TMPDIR is used unless unset or
// empty, then /tmp. On failure the result is empty, so callers take an empty path as "no copy".
std::string privateTempPath(const char *prefix, FILE **file)
{
    const char *base = getenv("TMPDIR");
    std::string path = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkstemp writes the chosen name into path's XXXXXX in place, so path names the real file
    // afterwards.
    int fd = mkstemp(&path[0]); // mode 0600
    if (fd < 0)
        return std::string();
    *file = fdopen(fd, "wb");
    // When the descriptor cannot get a stream, it is closed and the file removed, so a failed
    // attempt leaves nothing behind.
    if (!*file) {
        close(fd);
        unlink(path.c_str());
        return std::string();
    }
    return path;
}

} // namespace

// Owns one expat parser that calls back into a SessionConfig.
class SessionConfigParser {
public:
    explicit SessionConfigParser(SessionConfig *config) : parser_(XML_ParserCreate(nullptr))
    {
        // The user data is the SessionConfig itself, so the static callbacks cast it back and call
        // its element methods directly.
        XML_SetUserData(parser_, config);
        XML_SetElementHandler(parser_, &SessionConfigParser::start, &SessionConfigParser::end);
    }
    ~SessionConfigParser() { XML_ParserFree(parser_); }
    SessionConfigParser(const SessionConfigParser &) = delete;
    SessionConfigParser &operator=(const SessionConfigParser &) = delete;

    // The length is narrowed to int; callers pass at most BLOCK or MAX_PIECE bytes. With final
    // set, expat treats the document as ended, so unclosed elements become an error.
    bool feed(const char *data, size_t length, bool final)
    {
        return XML_Parse(parser_, data, static_cast<int>(length), final ? 1 : 0) != XML_STATUS_ERROR;
    }
    // Describes the last error that feed reported; line gives its line number.
    const char *errorText() const { return XML_ErrorString(XML_GetErrorCode(parser_)); }
    int line() const { return static_cast<int>(XML_GetCurrentLineNumber(parser_)); }

private:
    static void XMLCALL start(void *data, const XML_Char *name, const XML_Char **attributes)
    {
        static_cast<SessionConfig *>(data)->startElement(name, attributes);
    }
    static void XMLCALL end(void *data, const XML_Char *name)
    {
        static_cast<SessionConfig *>(data)->endElement(name);
    }

    XML_Parser parser_;
};

// fileState_ stays null until a read; loadDocument and getXmlConfig treat that as having no
// document.
SessionConfig::SessionConfig() : filterConfig_(new FilterConfig) {}

// fileState_ is not copied, so the copy has no document to send back and owns no temporary file;
// the filters are copied deeply rather than shared.
SessionConfig::SessionConfig(const SessionConfig &other)
    : disableCPUProfiling(other.disableCPUProfiling), showSubclassMethods(other.showSubclassMethods),
      timeType(other.timeType), instrumentationType(other.instrumentationType), lineNumbers(other.lineNumbers),
      samplingPayloadCallStacks(other.samplingPayloadCallStacks), samplingFrequency(other.samplingFrequency),
      vmCannotExit(other.vmCannotExit), chronoHeap(other.chronoHeap), recordArrayAlloc(other.recordArrayAlloc),
      showSystemThreads(other.showSystemThreads), allUrls(other.allUrls),
      autoTuneInstrumentation(other.autoTuneInstrumentation), autoTuneMinPerMille(other.autoTuneMinPerMille),
      autoTuneMaxAverage(other.autoTuneMaxAverage), exceptionalCap(other.exceptionalCap),
      exceptionalTimeType(other.exceptionalTimeType), recordCPUOnStartup(other.recordCPUOnStartup),
      recordAllocOnStartup(other.recordAllocOnStartup), enableTriggersOnStartup(other.enableTriggersOnStartup),
      allocTreeRecordingType(other.allocTreeRecordingType), componentDetection(other.componentDetection),
      utilConcurrentHandling(other.utilConcurrentHandling), probeMethods(other.probeMethods),
      exceptionalMethods(other.exceptionalMethods), ignoredMethods(other.ignoredMethods),
      sessionRead(other.sessionRead), applied(other.applied), filterConfig_(new FilterConfig(*other.filterConfig_)),
      messages_(other.messages_)
{
    memcpy(probeSwitches, other.probeSwitches, sizeof probeSwitches);
}

SessionConfig::~SessionConfig() = default;

SessionConfig::ReadError SessionConfig::readFromFile(const std::string &path, int id)
{
    // Replacing both means a second read does not add to the first read's filters or section
    // flags.
    fileState_.reset(new ConfigFileState(id));
    filterConfig_.reset(new FilterConfig);
    ReadError error;

    FILE *in = fopen(path.c_str(), "rb");
    if (!in) {
        error.message = "Could not open config file: " + path;
        return error;
    }
    // The copy lets writeConfigFile later send exactly the bytes that were parsed, even if the
    // file changes meanwhile; without it the original path is used.
    FILE *copy = nullptr;
    std::string copyPath = privateTempPath("ovc", &copy);

    SessionConfigParser parser(this);
    char block[BLOCK];
    bool parsed = true;
    // Example: a 20000-byte file is read as 8192, 8192 and 3616 bytes, and the short third read
    // ends the loop. A parse error stops before the failing block is copied.
    for (;;) {
        size_t n = fread(block, 1, sizeof block, in);
        if (n > 0 && !parser.feed(block, n, false)) {
            parsed = false;
            break;
        }
        // A failed write drops the copy and falls back to the original path.
        if (copy && n > 0 && fwrite(block, 1, n, copy) != n) {
            fclose(copy);
            copy = nullptr;
            unlink(copyPath.c_str());
            copyPath.clear();
        }
        if (n < sizeof block)
            break;
    }
    // Checked after the loop, since a short read means either end of file or a read error.
    bool readFailed = ferror(in) != 0;
    fclose(in);
    // The final call is made whatever the file's size, so that a document cut short at a
    // block boundary is still reported.
    if (parsed && !readFailed)
        parsed = parser.feed(nullptr, 0, true);
    // A failed close may mean unwritten data, so that copy is dropped as well.
    if (copy && fclose(copy) != 0) {
        unlink(copyPath.c_str());
        copyPath.clear();
    }
    fileState_->path = copyPath.empty() ? path : copyPath;
    fileState_->pathIsTemporary = !copyPath.empty();

    // A read error is reported before a parse error, and both before a missing session.
    if (readFailed)
        error.message = "Could not read config file: " + path;
    else if (!parsed)
        error.message = std::string(parser.errorText()) + " at line " + std::to_string(parser.line());
    else if (!fileState_->sessionFound && id != ANY_ID)
        error.message = "Could not find session with id: " + std::to_string(id);
    // On failure the temporary copy is removed, and applied is not set.
    if (error.failed()) {
        deleteTempFile();
        return error;
    }
    // Only now does getXmlConfig hand out the document.
    applied = true;
    sessionRead = true;
    return error;
}

// The text itself is kept, so loadDocument returns it without any file. applied is not set here,
// and a failure carries the short fault and asks for the document to be shown.
SessionConfig::ReadError SessionConfig::readFromText(int id, const std::string &xml)
{
    fileState_.reset(new ConfigFileState(id));
    filterConfig_.reset(new FilterConfig);
    fileState_->xmlText = xml;
    fileState_->hasXmlText = true;
    ReadError error;

    SessionConfigParser parser(this);
    bool parsed = true;
    // Pieces stay below MAX_PIECE so that their length fits expat's int. An empty text skips the
    // loop and fails at the final call, since it has no element.
    for (size_t done = 0; parsed && done < xml.size(); done += MAX_PIECE)
        parsed = parser.feed(xml.data() + done, std::min(MAX_PIECE, xml.size() - done), false);
    if (parsed)
        parsed = parser.feed(nullptr, 0, true);
    if (!parsed) {
        error.fault = std::string(parser.errorText()) + " at line " + std::to_string(parser.line());
        // The message adds the id and the document's size to the fault.
        error.message = error.fault + " (" + std::to_string(id) + ", " + std::to_string(xml.size()) + ")";
        error.showDocument = true;
    } else if (!fileState_->sessionFound && id != ANY_ID) {
        error.fault = "no <session id=\"" + std::to_string(id) + "\"> in it";
        error.message = "Could not find session with id: " + std::to_string(id);
    }
    return error;
}

// Stream layout: a U4 id, a U4 length, that many document bytes, then a string that is read and
// discarded only after a successful parse.
SessionConfig::ReadError SessionConfig::read(DataReader *reader)
{
    int id = static_cast<int>(reader->readU4(0));
    uint32_t length = reader->readU4(0);
    std::string xml;
    char piece[BLOCK];
    // Reads in BLOCK-sized pieces up to the announced length; a short read ends the loop rather
    // than retrying.
    while (!reader->getError() && xml.size() < length) {
        int want = static_cast<int>(std::min<size_t>(sizeof piece, length - xml.size()));
        int got = reader->readFully(piece, want);
        xml.append(piece, static_cast<size_t>(got > 0 ? got : 0));
        if (got < want)
            break;
    }
    // A stream that ends before `length` bytes is reported with both counts, and nothing is
    // parsed.
    if (reader->getError() || xml.size() < length) {
        ReadError error;
        error.message = "Configuration cut short: " + std::to_string(xml.size()) + " of " + std::to_string(length) + " bytes";
        return error;
    }
    ReadError error = readFromText(id, xml);
    if (!error.failed())
        delete[] reader->readString(nullptr);
    return error;
}

// The header is written even when the document cannot be loaded; it then carries length 0, and the
// returned text says why. The id is 0 when nothing was read.
std::string SessionConfig::writeConfigFile(DataWriter *writer) const
{
    std::string bytes;
    std::string problem = loadDocument(&bytes);
    writer->writeU4(static_cast<uint32_t>(fileState_ ? fileState_->id : 0));
    writer->writeU4(static_cast<uint32_t>(bytes.size()));
    writer->writeBuffered(bytes.data(), static_cast<int>(bytes.size()));
    return problem;
}

void SessionConfig::getXmlConfig(const char **xml, const char **path, int *id) const
{
    // Nothing is handed out unless a read found a session and set applied, which only readFromFile
    // does.
    bool have = fileState_ && sessionRead && applied;
    *xml = have && fileState_->hasXmlText ? fileState_->xmlText.c_str() : nullptr;
    *path = have && !fileState_->path.empty() ? fileState_->path.c_str() : nullptr;
    *id = have ? fileState_->id : 0;
}

// Returns an error text, or empty with the document in *bytes.
std::string SessionConfig::loadDocument(std::string *bytes) const
{
    bytes->clear();
    // The defaults before any document (a nowait VM without config=): nothing to send back.
    if (!fileState_)
        return std::string();
    if (fileState_->hasXmlText) {
        *bytes = fileState_->xmlText;
        return std::string();
    }
    // This is the temporary copy when readFromFile could make one.
    FILE *in = fopen(fileState_->path.c_str(), "rb");
    if (!in)
        return "Could not open config file: " + fileState_->path;
    char block[BLOCK];
    size_t n;
    while ((n = fread(block, 1, sizeof block, in)) > 0)
        bytes->append(block, n);
    fclose(in);
    return std::string();
}

// Removes only a file this object created; clearing the path makes a later loadDocument fail to
// open it instead of reading another file.
void SessionConfig::deleteTempFile()
{
    if (!fileState_ || !fileState_->pathIsTemporary)
        return;
    unlink(fileState_->path.c_str());
    fileState_->path.clear();
    fileState_->pathIsTemporary = false;
}

// The bounds check lets callers pass any type value without indexing past probeSwitches.
bool SessionConfig::isProbeEnabled(int type) const
{
    return type >= 0 && type < MAX_ANNOTATION_TYPES && probeSwitches[type] != 0;
}

// A value outside int, such as "3000000000", is logged as not a number, like one that does not
// parse, and the default is used.
int SessionConfig::intAttribute(const char **attributes, const char *name, int absent)
{
    const char *value = attribute(attributes, name);
    if (!value)
        return absent;
    long long number;
    if (!parseWholeNumber(value, &number) || number < INT_MIN || number > INT_MAX) {
        messages_.push_back(std::string("Ignoring ") + name + "=\"" + value + "\": not a number.");
        return absent;
    }
    return static_cast<int>(number);
}

// Elements are applied only inside a session whose id matches; a session without an id is compared
// as -1, and a non-numeric id never matches. A second matching session reads its attributes again
// over the first.
void SessionConfig::startElement(const char *name, const char **attributes)
{
    ConfigFileState &state = *fileState_;
    if (strcmp(name, "session") == 0) {
        const char *idText = attribute(attributes, "id");
        long long sessionId;
        if (parseWholeNumber(idText ? idText : "-1", &sessionId) && sessionId == state.id) {
            state.sessionFound = true;
            state.inMatchingSession = true;
            sessionRead = true;
            readSessionAttributes(attributes);
        }
        return;
    }
    // Any element outside the matching session, or before it, is skipped.
    if (!state.inMatchingSession)
        return;
    if (strcmp(name, "filter") == 0)
        readFilter(attributes);
    else if (strcmp(name, "probe") == 0)
        readProbe(attributes);
    else if (strcmp(name, "methodInvocation") == 0)
        state.inMethodInvocation = true;
    else if (strcmp(name, "customProbe") == 0)
        state.inCustomProbe = true;
    else if (strcmp(name, "exceptionalMethods") == 0)
        state.inExceptionalMethods = true;
    else if (strcmp(name, "ignoredMethods") == 0)
        state.inIgnoredMethods = true;
    else if (strcmp(name, "method") == 0)
        readMethod(attributes);
}

// Flags are cleared by element name alone, with no depth count; closing any session element,
// matching or not, ends inMatchingSession.
void SessionConfig::endElement(const char *name)
{
    ConfigFileState &state = *fileState_;
    if (strcmp(name, "session") == 0)
        state.inMatchingSession = false;
    else if (strcmp(name, "methodInvocation") == 0)
        state.inMethodInvocation = false;
    else if (strcmp(name, "customProbe") == 0)
        state.inCustomProbe = false;
    else if (strcmp(name, "exceptionalMethods") == 0)
        state.inExceptionalMethods = false;
    else if (strcmp(name, "ignoredMethods") == 0)
        state.inIgnoredMethods = false;
}

// An attribute that is absent takes the default below, which is not always the default of a
// fresh configuration (timeType, for one, becomes 0).
void SessionConfig::readSessionAttributes(const char **a)
{
    disableCPUProfiling = boolAttribute(a, "disableCPUProfiling", false);
    showSubclassMethods = boolAttribute(a, "showSubclassMethods", false);
    timeType = intAttribute(a, "timeType", 0);
    instrumentationType = intAttribute(a, "instrumentationType", 0);
    lineNumbers = boolAttribute(a, "lineNumbers", false);
    samplingPayloadCallStacks = boolAttribute(a, "samplingPayloadCallStacks", false);
    samplingFrequency = intAttribute(a, "samplingFrequency", 5);
    vmCannotExit = boolAttribute(a, "vmCannotExit", false);
    chronoHeap = boolAttribute(a, "chronoHeap", false);
    recordArrayAlloc = boolAttribute(a, "recordArrayAlloc", false);
    showSystemThreads = boolAttribute(a, "showSystemThreads", false);
    allUrls = boolAttribute(a, "allUrls", false);
    autoTuneInstrumentation = boolAttribute(a, "autoTuneInstrumentation", true);
    autoTuneMinPerMille = intAttribute(a, "autoTuneMinPerMille", 10);
    autoTuneMaxAverage = intAttribute(a, "autoTuneMaxAverage", 100);
    exceptionalCap = intAttribute(a, "exceptionalCap", 5);
    exceptionalTimeType = intAttribute(a, "exceptionalTimeType", 4);
    recordCPUOnStartup = boolAttribute(a, "recordCPUOnStartup", false);
    recordAllocOnStartup = boolAttribute(a, "recordAllocOnStartup", false);
    enableTriggersOnStartup = boolAttribute(a, "enableTriggersOnStartup", false);
    allocTreeRecordingType = intAttribute(a, "allocTreeRecordingType", 1);
    componentDetection = boolAttribute(a, "componentDetection", false);
    utilConcurrentHandling = boolAttribute(a, "utilConcurrentHandling", false);
    // samplingNoFilters counts only when instrumentationType is 3; then readFilter ignores every
    // filter of this read.
    if (instrumentationType == 3 && boolAttribute(a, "samplingNoFilters", false))
        fileState_->filtersSuppressed = true;
}

// The first filter fixes the kind of the whole list; a later filter of the other kind is stored
// with a leading "-". Example: exclusive "com.a" then inclusive "com.b" gives an exclusive list of
// "com.a" and "-com.b". A missing type counts as exclusive.
void SessionConfig::readFilter(const char **attributes)
{
    if (fileState_->filtersSuppressed)
        return;
    const char *type = attribute(attributes, "type");
    bool inclusive = type && strcmp(type, "inclusive") == 0;
    if (filterConfig_->getFilters().empty())
        filterConfig_->setFilterInclusive(inclusive);
    // Trim before marking the other kind: a name of only white space must add nothing, not a
    // lone "-" that would turn the meaning of the whole list around.
    FilterConfig trimmed;
    const char *name = attribute(attributes, "name");
    trimmed.addFilter(toVmNameForm(name ? name : ""));
    if (trimmed.getFilters().empty())
        return;
    const std::string &text = trimmed.getFilters().front();
    filterConfig_->addFilter(inclusive == filterConfig_->isFilterInclusive() ? text : "-" + text);
}

void SessionConfig::readProbe(const char **attributes)
{
    // Probes without enabled="true" are skipped entirely, including their type check.
    if (!boolAttribute(attributes, "enabled", false))
        return;
    const char *nameText = attribute(attributes, "name");
    std::string name = nameText ? nameText : "";
    for (const NamedProbe &probe : NAMED_PROBES) {
        if (name == probe.name) {
            probeSwitches[probe.type] = 1;
            return;
        }
    }
    // A missing type attribute leaves type 0.
    long long type = 0;
    const char *typeText = attribute(attributes, "type");
    if (typeText && !parseWholeNumber(typeText, &type)) {
        messages_.push_back("Ignoring probe " + name + " of type \"" + typeText + "\": not a number.");
        return;
    }
    // Negative types are taken as their absolute value; LLONG_MIN is mapped to LLONG_MAX because
    // llabs cannot represent it. Example: "-5" switches index 5.
    type = type == LLONG_MIN ? LLONG_MAX : llabs(type);
    if (name == PERSISTENCE_PROBE || type == PERSISTENCE_TYPE) {
        for (const NamedProbe &provider : PERSISTENCE_PROVIDERS)
            if (boolAttribute(attributes, provider.name, false))
                probeSwitches[provider.type] = 1;
        return;
    }
    if (type >= MAX_ANNOTATION_TYPES) {
        // Clipped so the message shows at most INT_MAX.
        long long shown = type > INT_MAX ? INT_MAX : type;
        messages_.push_back("Could not set annotation " + std::to_string(shown) +
                            ". Please raise MAX_ANNOTATION_TYPES");
        return;
    }
    probeSwitches[type] = 1;
}

void SessionConfig::readMethod(const char **attributes)
{
    const ConfigFileState &state = *fileState_;
    MethodSet *target = nullptr;
    // Probe sections win over ignored methods, which win over exceptional methods; a method
    // outside all these sections is dropped.
    if (state.inMethodInvocation || state.inCustomProbe)
        target = &probeMethods;
    else if (state.inIgnoredMethods)
        target = &ignoredMethods;
    else if (state.inExceptionalMethods)
        target = &exceptionalMethods;
    if (!target)
        return;
    const char *className = attribute(attributes, "className");
    const char *methodName = attribute(attributes, "methodName");
    if (!className || !methodName) {
        messages_.push_back("Ignoring a method element without className or methodName.");
        return;
    }
    // Class, method name and signature are matched against the names of loaded classes and
    // their methods, so they take the VM's form, as filters do.
    const char *signature = attribute(attributes, "signature");
    // A methodName of "*" gives the pattern "*" whatever the signature says; a missing signature
    // gives an empty pattern.
    std::string pattern = strcmp(methodName, "*") == 0 ? "*" : toVmNameForm(signature ? signature : "");
    target->insert(AnnotationMethodAndClass(toVmNameForm(className), toVmNameForm(methodName), pattern));
}
