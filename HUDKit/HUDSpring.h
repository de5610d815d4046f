#pragma once

// A damped spring moving one value towards a target (unit mass), stepped by
// whoever drives the frames.

class HUDSpring {
public:
    // From response and damping fraction: stiffness (2π/response)², damping 4πζ/response.
    static HUDSpring withResponse(double response, double dampingFraction);
    static HUDSpring withStiffness(double stiffness, double damping, double mass = 1);
    // The HUD spring: response 0.3 s, damping fraction 0.7.
    static HUDSpring hud() { return withResponse(0.3, 0.7); }

    double value() const { return m_value; }
    double target() const { return m_target; }
    // Jumps to `value` and rests there.
    void setValue(double value);
    // Moves towards `target` from the current value and velocity.
    void animateTo(double target);
    // Advances the simulation by `seconds`.
    void advance(double seconds);
    // Within `precision` of the target and nearly still.
    bool isAtRest(double precision = 0.001) const;
    // How long a move from `from` to `to`, starting still, takes to come to rest.
    double settlingDuration(double from, double to) const;

private:
    double m_stiffness = 0;
    double m_damping = 0;
    double m_mass = 1;
    double m_value = 0;
    double m_target = 0;
    double m_velocity = 0;
};
