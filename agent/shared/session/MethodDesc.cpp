/*
 * Implements the method descriptor. Construction copies the name and signature and derives the
 * filter flags, and updateFilters derives them again from the class's component type. Per-class
 * copies are made on demand in a map keyed by ClassData. A copy is looked up under the heap lock
 * alone and inserted under the class and heap locks together, which marks the original unsent so
 * its copies are sent with it. write emits the original record followed by each copy's record,
 * while read rebuilds a bare descriptor from a snapshot.
 */
#include "MethodDesc.h"

#include <cstring>

#include "ClassData.h"
#include "ClassProfilingSession.h"
#include "DataReader.h"
#include "DataWriter.h"
#include "InternalMonitor.h"
#include "ProfilingSession.h"

namespace {

const char *const JSP_SERVICE = "_jspService";
const char *const JSP_SERVICE_SIGNATURE = "(Ljavax/servlet/http/HttpServletRequest;Ljavax/servlet/http/HttpServletResponse;)V";

// A null text gives an empty string, and a negative length means NUL-terminated, so copyText("ab",
// -1) and copyText("abc", 2) both give "ab".
std::string copyText(const char *text, int length)
{
    if (text == nullptr)
        return std::string();
    return length < 0 ? std::string(text) : std::string(text, static_cast<size_t>(length));
}

} // namespace

const char *const MethodDesc::NATIVE_PREFIX = "__orvane_nmp_";

MethodDesc::MethodDesc(ClassData *owner, const char *methodName, int nameLength, const char *sig, int sigLength,
                       ClassProfilingSession *session, const char *filter)
    : classData(owner), name(copyText(methodName, nameLength)), signature(copyText(sig, sigLength)),
      filterName(filter != nullptr ? filter : ""), hasFilterName(filter != nullptr), callingClasses(11, 0.75f)
{
    computeFilters(session, filter);
}

MethodDesc::~MethodDesc()
{
    // The map's values, the copy descriptors, are released with deleteValues before the map itself
    // is deleted.
    if (copies != nullptr)
        copies->deleteValues();
    delete copies;
}

void MethodDesc::computeFilters(ClassProfilingSession *session, const char *filter)
{
    // The flags are reset first, so a call with a null filter or session leaves the descriptor
    // unfiltered.
    isFiltered = isFilteredWithoutPackage = false;
    // For the JSP service method, the filter flag of its class's pseudo-method descriptor is
    // cleared, and its own flags stay false.
    if (name == JSP_SERVICE && signature == JSP_SERVICE_SIGNATURE) {
        if (classData != nullptr && classData->classMethodDesc != nullptr)
            classData->classMethodDesc->setIsFiltered(false);
    } else if (filter != nullptr && session != nullptr) {
        isFiltered = session->isFilteredClassName(filter, true);
        // The package-less check runs only when the full-name check does not filter.
        if (!isFiltered)
            isFilteredWithoutPackage = session->isFilteredClassName(filter, false);
    }
    // Comparing from position 0 over the prefix length tests whether the name starts with
    // NATIVE_PREFIX; a name shorter than the prefix compares unequal.
    isNativePrefixMethod = name.compare(0, strlen(NATIVE_PREFIX), NATIVE_PREFIX) == 0;
}

bool MethodDesc::getIsViewFiltered(bool check) const
{
    // A real class decides for its methods; only a pseudo class or a missing class falls back to
    // the descriptor's own flag.
    if (classData != nullptr && !classData->isPseudoClass())
        return classData->getIsViewFiltered(check);
    return check && isViewFiltered;
}

void MethodDesc::updateFilters(ClassProfilingSession *session)
{
    // Cumulation descriptors filter by their method name, annotation descriptors are left
    // unfiltered, and the others filter by their class name.
    int component = classData != nullptr ? classData->getComponentType() : 0;
    if (component == ClassData::COMPONENT_CUMULATION) {
        computeFilters(session, name.c_str());
    } else if (component == ClassData::COMPONENT_ANNOTATION) {
        computeFilters(nullptr, nullptr);
    } else {
        computeFilters(session, classData != nullptr ? classData->getClassName() : nullptr);
    }
    forEachCopy([session](MethodDesc *copy) { copy->updateFilters(session); });
}

MethodDesc *MethodDesc::getMethodDescForSpecificClassData(ClassData *specific, ProfilingSession *profilingSession)
{
    // A null class, or the descriptor's own class, returns the original.
    if (specific == nullptr || specific == classData)
        return this;
    // The map changes only under both locks, so the heap lock alone keeps it
    // still for a look-up: a copy made before costs no class lock, which the
    // front end's replies hold while they write the descriptions.
    profilingSession->enterMonitor(IM_HEAP);
    MethodDesc *copy = copies != nullptr ? copies->get(specific) : nullptr;
    profilingSession->exitMonitor(IM_HEAP, false);
    if (copy != nullptr)
        return copy;
    // Class lock first, as everywhere: the writers of the descriptions walk
    // the map under the class lock alone, and a put may rehash it under them.
    profilingSession->enterMonitor(IM_CLASS | IM_HEAP);
    if (copies == nullptr)
        copies = new PointerHashMap<MethodDesc, ClassData *>(11, 0.75f);
    // This is read again under both locks because another thread may have added the copy between
    // the two lock sections.
    copy = copies->get(specific);
    if (copy == nullptr) {
        // The lengths are -1 because c_str is NUL-terminated, and the copy is filtered by the
        // specific class's name in that class's session.
        copy = new MethodDesc(specific, name.c_str(), -1, signature.c_str(), -1, specific->getSession(), specific->getClassName());
        copies->put(specific, copy);
        // The copies go out with the record of this descriptor.
        sent.store(false);
        if (ClassProfilingSession *owner = classData != nullptr ? classData->getSession() : specific->getSession())
            owner->noteUnsent();
        // Copies have no listOwner, so only a descriptor held in a method list is queued to be
        // sent again.
        if (listOwner != nullptr)
            listOwner->noteResend(this);
    }
    profilingSession->exitMonitor(IM_CLASS | IM_HEAP, false);
    return copy;
}

void MethodDesc::writeOne(DataWriter *writer) const
{
    // Byte 1 tags the record, and read starts after it.
    writer->writeByte(1);
    writer->writeID(this);
    writer->writeID(classData);
    writer->writeString(name.c_str());
    writer->writeString(signature.c_str());
}

MethodDesc *MethodDesc::read(DataReader *reader)
{
    // A null session and filter leave the flags unfiltered until updateFilters runs.
    MethodDesc *m = new MethodDesc(nullptr, "", 0, "", 0, nullptr, nullptr);
    reader->readOldID(m, DataReader::IdKind::METHOD);
    // An updatable ID lets the reader fill classData once that class's ID is known.
    reader->readUpdatableID(reinterpret_cast<void **>(&m->classData), DataReader::IdKind::CLASS);
    char *text = reader->readString(nullptr);
    // The signature is read only after a name; a missing string leaves the empty defaults, and
    // each returned buffer is freed here.
    if (text != nullptr) {
        m->name = text;
        delete[] text;
        text = reader->readString(nullptr);
    }
    if (text != nullptr) {
        m->signature = text;
        delete[] text;
    }
    // This is computed here because the constructor saw an empty name.
    m->isNativePrefixMethod = m->name.compare(0, strlen(NATIVE_PREFIX), NATIVE_PREFIX) == 0;
    return m;
}

void MethodDesc::write(DataWriter *writer, const std::function<void(const MethodDesc *)> &after) const
{
    writeOne(writer);
    after(this);
    if (copies == nullptr)
        return;
    PHMIterator<MethodDesc, ClassData *> it(copies);
    while (MethodDesc *copy = it.next()) {
        copy->writeOne(writer);
        after(copy);
    }
}

void MethodDesc::write(DataWriter *writer) const
{
    writeOne(writer);
    if (copies == nullptr)
        return;
    // Copies are made only from an original, so they have no copies of their own.
    PHMIterator<MethodDesc, ClassData *> it(copies);
    while (MethodDesc *copy = it.next())
        copy->writeOne(writer);
}
