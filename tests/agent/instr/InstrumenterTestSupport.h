/*
 * Builds small class files in memory for the rewriting tests and turns a method's bytecode back
 * into text so that whole instruction sequences can be compared. TestClass owns one ClassFile from
 * construction to destruction. It adds constant pool entries through ConstantPoolUtil and attaches
 * a Code attribute, exception table and line table to each method it creates. disassemble decodes
 * code with ByteCodeReader and renders pool operands through refText and constantText, and it
 * frees the decoded list before returning. join and operator+ build and print the expected and
 * actual line lists.
 */
#ifndef KVR_TESTS_AGENT_INSTR_INSTRUMENTERTESTSUPPORT_H
#define KVR_TESTS_AGENT_INSTR_INSTRUMENTERTESTSUPPORT_H

// What the rewriting tests share: small classes built in memory and their
// code as one line per instruction.

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "Instrumenter.h"
#include "../../support/ByteParts.h"
#include "bytecode/ByteCodeReader.h"
#include "bytecode/Instructions.h"
#include "structures/ClassFile.h"
#include "structures/ConstantEntries.h"
#include "structures/ConstantPoolUtil.h"
#include "structures/MethodInfo.h"
#include "structures/TableEntries.h"
#include "structures/TypedAttributes.h"

namespace instrtest {

using namespace Tessera;

typedef std::vector<unsigned char> Bytes;
typedef std::vector<std::string> Lines;

// Standard JVM access flag bits; nativeMethod always ors in ACC_NATIVE.
const int ACC_PUBLIC = 0x1, ACC_PRIVATE = 0x2, ACC_STATIC = 0x8, ACC_NATIVE = 0x100;

// One LineNumberTable row: a bytecode offset and the source line that starts there.
struct LineEntry {
    int pc;
    int line;
};

// Offsets are bytes into the method's code; method() turns a null type into catch type 0.
struct HandlerEntry {
    int start, end, handler;
    const char *type; // null: any
};

// A class of one version built in memory; methods are added with their code.
class TestClass {
public:
    // Resizing the pool to one entry leaves slot 0 empty, so the first constant added gets index
    // 1, as JVM pools are numbered from 1. The current and original major versions are set alike
    // so the class starts unchanged. 0x21 is public with the super flag.
    explicit TestClass(const char *name, int version = 49)
    {
        cf = ClassFile::getInstance();
        cf->getConstantPool().resize(1);
        cf->setMajorVersion(version);
        cf->setOriginalMajorVersion(version);
        cf->setAccessFlags(0x21);
        cf->setThisClass(ConstantPoolUtil::addConstantClassInfo(cf, name));
        cf->setSuperClass(ConstantPoolUtil::addConstantClassInfo(cf, "java/lang/Object"));
    }
    // The ClassFile is released here, so copying is deleted to keep a single owner.
    ~TestClass() { cf->freeInstance(); }
    TestClass(const TestClass &) = delete;
    TestClass &operator=(const TestClass &) = delete;

    // Returns the pool index; tests write it into code with u2.
    int methodref(const char *cls, const char *name, const char *desc)
    {
        return ConstantPoolUtil::addConstantMethodrefInfo(cf, cls, name, desc);
    }

    // No Code attribute is attached, so the method has no body for the instrumenter to rewrite.
    MethodInfo *nativeMethod(const char *name, const char *desc, int access)
    {
        MethodInfo *m = MethodInfo::createMethod(cf, name, desc, access | ACC_NATIVE);
        cf->getMethods().push_back(m);
        return m;
    }

    // The bytes are copied into a new array handed to the CodeAttribute. Max stack 2 and max
    // locals 4 are fixed for every method, whatever its code. Handler types become Class
    // constants, and a LineNumberTable is attached only when rows are given.
    MethodInfo *method(const char *name, const char *desc, int access, const Bytes &code,
                       const std::vector<HandlerEntry> &handlers = {}, const std::vector<LineEntry> &lines = {})
    {
        MethodInfo *m = MethodInfo::createMethod(cf, name, desc, access);
        cf->getMethods().push_back(m);
        CodeAttribute *c = CodeAttribute::getInstance();
        c->setClassFile(cf);
        c->setAttributeNameIndex(ConstantPoolUtil::addConstantUTF8Info(cf, "Code"));
        // TestClass never deletes this array itself; it is handed to setCode.
        char *copy = new char[code.size()];
        std::copy(code.begin(), code.end(), copy);
        c->setCode(copy, static_cast<int>(code.size()));
        c->setMaxStack(2);
        c->setMaxLocals(4);
        for (const HandlerEntry &h : handlers)
            c->getExceptionTable().push_back(ExceptionTableEntry::getInstance(
                h.start, h.end, h.handler, h.type == nullptr ? 0 : ConstantPoolUtil::addConstantClassInfo(cf, h.type)));
        // An empty list adds no LineNumberTable attribute at all.
        if (!lines.empty()) {
            LineNumberTableAttribute *t = LineNumberTableAttribute::getInstance();
            t->setClassFile(cf);
            t->setAttributeNameIndex(ConstantPoolUtil::addConstantUTF8Info(cf, "LineNumberTable"));
            for (const LineEntry &l : lines) {
                LineNumberTableEntry *e = LineNumberTableEntry::getInstance();
                e->setStartPc(l.pc);
                e->setLineNumber(l.line);
                t->getLineNumberTable().push_back(e);
            }
            c->getAttributes().push_back(t);
        }
        m->getAttributes().push_back(c);
        return m;
    }

    // Compares the length first and then the bytes, so a name that is only a prefix of another
    // does not match. The first match wins, and null means no method has that name.
    MethodInfo *find(const char *name) const
    {
        for (MethodInfo *m : cf->getMethods()) {
            if (m->getNameLength() == static_cast<int>(strlen(name)) && memcmp(m->getName(), name, strlen(name)) == 0)
                return m;
        }
        return nullptr;
    }

    ClassFile *cf;
};

// Big-endian, as pool indices appear in code: 300 gives {1, 44}.
inline Bytes u2(int index) { return {static_cast<unsigned char>(index >> 8), static_cast<unsigned char>(index & 0xFF)}; }

inline CodeAttribute *codeOf(MethodInfo *m) { return Instrumenter::getCodeAttribute(m); }

// With no slash, rfind gives npos and npos + 1 wraps to 0, so "Foo" stays "Foo" while
// "java/lang/Object" gives "Object".
inline std::string simpleName(const std::string &cls) { return cls.substr(cls.rfind('/') + 1); }

inline std::string refText(ClassFile *cf, int index)
{
    // The casts assume the index names a reference entry, whose class and name-and-type are
    // followed to give text such as "Object.<init>()V".
    CPInfo *e = cf->getConstantPool()[index];
    ConstantReference *r = static_cast<ConstantReference *>(e);
    ConstantClassInfo *c = static_cast<ConstantClassInfo *>(cf->getConstantPool()[r->getClassIndex()]);
    ConstantNameAndTypeInfo *nt = static_cast<ConstantNameAndTypeInfo *>(cf->getConstantPool()[r->getNameAndTypeIndex()]);
    auto utf = [cf](int i) {
        ConstantUtf8Info *u = cf->findUtf8(i);
        return std::string(u->getString(), u->getStringLength());
    };
    return simpleName(utf(c->getNameIndex())) + "." + utf(nt->getNameIndex()) + utf(nt->getDescriptorIndex());
}

// A loadable constant: "text" for a String, the name for a Class.
inline std::string constantText(ClassFile *cf, int index)
{
    // These are the JVM tags for Class and String constants; any other entry prints as "#index".
    const int TAG_CLASS = 7, TAG_STRING = 8;
    CPInfo *e = cf->getConstantPool()[index];
    auto utf = [cf](int i) {
        ConstantUtf8Info *u = cf->findUtf8(i);
        return std::string(u->getString(), u->getStringLength());
    };
    if (e->getTag() == TAG_STRING)
        return "\"" + utf(static_cast<ConstantStringInfo *>(e)->getStringIndex()) + "\"";
    if (e->getTag() == TAG_CLASS)
        return utf(static_cast<ConstantClassInfo *>(e)->getNameIndex());
    return "#" + std::to_string(index);
}

// One line per instruction: the mnemonic, then a sipush value (signed), an
// invoke's Class.nameDescriptor, a branch's absolute target or other operands.
inline Lines disassemble(ClassFile *cf, MethodInfo *m)
{
    // A null list from the reader gives the single line "<undecodable>" instead of instructions.
    const char *code = nullptr;
    int length = codeOf(m)->getCode(&code);
    std::vector<AbstractInstruction *> *list = ByteCodeReader::readByteCode(code, length);
    Lines out;
    if (list == nullptr)
        return {"<undecodable>"};
    for (AbstractInstruction *i : *list) {
        std::string s = i->getOpcodeVerbose();
        int op = i->getOpcode();
        // 17 is sipush, cast to short so that an id stored as 65506 prints as -30. 19 is ldc_w,
        // and 182 to 185 run from invokevirtual to invokeinterface. A branch prints its absolute
        // target, the instruction offset plus the relative offset: a goto at 10 with offset -4
        // prints "->6".
        if (op == 17)
            s += " " + std::to_string(static_cast<short>(static_cast<ImmediateShortInstruction *>(i)->getImmediateShort()));
        else if (op == 19)
            s += " " + constantText(cf, static_cast<ImmediateShortInstruction *>(i)->getImmediateShort());
        else if (op >= 182 && op <= 185)
            s += " " + refText(cf, static_cast<ImmediateShortInstruction *>(i)->getImmediateShort());
        else if (i->instanceOf(MultianewarrayInstruction::CLASS_NAME))
            s += " " + std::to_string(static_cast<MultianewarrayInstruction *>(i)->getDimensions());
        else if (i->instanceOf(BranchInstruction::CLASS_NAME))
            s += " ->" + std::to_string(i->getOffset() + static_cast<BranchInstruction *>(i)->getBranchOffset());
        else if (i->instanceOf(ImmediateByteInstruction::CLASS_NAME))
            s += " " + std::to_string(static_cast<ImmediateByteInstruction *>(i)->getImmediateByte());
        out.push_back(s);
    }
    ByteCodeReader::freeInstructions(list);
    return out;
}

// Offsets of the instructions, in order.
inline std::vector<int> offsetsOf(MethodInfo *m)
{
    // Tests use this to match exception table and line table offsets with instruction starts.
    const char *code = nullptr;
    int length = codeOf(m)->getCode(&code);
    std::vector<AbstractInstruction *> *list = ByteCodeReader::readByteCode(code, length);
    std::vector<int> out;
    for (AbstractInstruction *i : *list)
        out.push_back(i->getOffset());
    ByteCodeReader::freeInstructions(list);
    return out;
}

// Each line goes on its own indented line, for readable gtest failure messages.
inline std::string join(const Lines &lines)
{
    std::string s;
    for (const std::string &l : lines)
        s += "\n  " + l;
    return s;
}

// The left operand is taken by value, so neither argument is changed.
inline Lines operator+(Lines a, const Lines &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace instrtest

#endif
