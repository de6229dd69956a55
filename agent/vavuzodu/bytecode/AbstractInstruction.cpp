/*
 * Defines the instruction base's class name, the two instruction-vector pools that are allocated
 * once and never deleted, the base encoding (the opcode byte alone) and the readable opcode name.
 */
#include "bytecode/AbstractInstruction.h"

#include "bytecode/OpcodesUtil.h"
#include "io/DataOutput.h"

namespace Tessera {

const char *const AbstractInstruction::CLASS_NAME = "AbstractInstruction";

ts_helper::StandaloneInstancePool<AbstractInstruction *> &instructionVectorPool =
    *new ts_helper::StandaloneInstancePool<AbstractInstruction *>();
ts_helper::StandaloneInstancePool<AbstractInstruction *> &longInstructionVectorPool =
    *new ts_helper::StandaloneInstancePool<AbstractInstruction *>();

// Instructions with operands override this; the base writes one byte, matching getSize of 1.
void AbstractInstruction::write(DataOutput *output) { output->writeByte(opcode); }

const char *AbstractInstruction::getOpcodeVerbose() const
{
    const char *name = OpcodesUtil::getVerbose(opcode);
    return name == nullptr ? "invalid opcode" : name;
}

} // namespace Tessera
