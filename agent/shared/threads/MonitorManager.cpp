#include "MonitorManager.h"

#include <string>

#include "ClassData.h"
#include "DataWriter.h"

MonitorManager::MonitorManager(bool isRaw, long long id, uint32_t display, ClassData *monitorClass)
    : raw(isRaw), monitorId(id), displayId(display), classData(monitorClass)
{
}

void MonitorManager::write(DataWriter *writer) const
{
    getStats().write(writer);
    writer->writeU4(displayId);
    writer->writeID(classData);
    writer->writeJLong(monitorId);
    writer->writeByte(raw ? 1 : 0);
}

void MonitorManager::writeStats(DataWriter *writer) const
{
    MonitorTimeValues stats = getStats();
    if (stats.isEmpty())
        return;
    writer->writeByte(1);
    // Class names run to many kilobytes (generated classes): the label is as
    // long as the name, never cut inside it.
    std::string label = classData != nullptr ? classData->getClassName() : "[raw monitor]";
    label += " (id: " + std::to_string(static_cast<int>(displayId)) + ")";
    writer->writeString(label.c_str());
    stats.write(writer);
}
