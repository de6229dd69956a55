#ifndef AGENT_PROBEBOXING_H
#define AGENT_PROBEBOXING_H

// The boxing of a probed method's primitive values for its probe, per
// thread. The JDK's boxing methods may be probed themselves (a trigger on
// Integer.valueOf): their probe calls that the boxing makes get no boxed
// values, else the boxing and the probe would call each other until the
// thread's stack ran out. Touches nothing but a flag of the calling thread.
class ProbeBoxing {
public:
    // The calling thread begins boxing; false when it is boxing already.
    static bool enter();
    // The boxing that enter began ends.
    static void exit();
};

#endif
