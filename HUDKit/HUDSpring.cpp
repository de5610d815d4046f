/*
 * Simulates a damped spring that its caller steps frame by frame. A factory fixes stiffness,
 * damping and mass, setValue() or animateTo() sets the goal, and advance() moves value and
 * velocity towards it. Retargeting keeps the velocity, so a move can be redirected midway without
 * a jolt.
 */
#include "HUDKit/HUDSpring.h"

#include <algorithm>
#include <cmath>
#include <numbers>

HUDSpring HUDSpring::withResponse(double response, double dampingFraction)
{
    // The response must not be zero. For 0.3 s and a fraction of 0.7, omega is about 20.9,
    // stiffness about 439 and damping about 29.3.
    const double omega = 2 * std::numbers::pi / response;
    return withStiffness(omega * omega, 4 * std::numbers::pi * dampingFraction / response, 1);
}

HUDSpring HUDSpring::withStiffness(double stiffness, double damping, double mass)
{
    HUDSpring s;
    s.m_stiffness = stiffness;
    s.m_damping = damping;
    s.m_mass = mass;
    return s;
}

void HUDSpring::setValue(double value)
{
    m_value = m_target = value;
    m_velocity = 0;
}

void HUDSpring::animateTo(double target) { m_target = target; }

void HUDSpring::advance(double seconds)
{
    // Semi-implicit Euler in small fixed steps: stable for these stiffnesses.
    constexpr double step = 1.0 / 480;
    while (seconds > 0) {
        const double dt = std::min(step, seconds);
        const double force = -m_stiffness * (m_value - m_target) - m_damping * m_velocity;
        m_velocity += force / m_mass * dt;
        m_value += m_velocity * dt;
        seconds -= dt;
    }
    // Snaps the last sliver, so a finished move ends exactly on the target.
    if (isAtRest(1e-4)) {
        m_value = m_target;
        m_velocity = 0;
    }
}

bool HUDSpring::isAtRest(double precision) const
{
    // Speed counts too, because an overshooting spring passes through the target while still
    // moving.
    return std::abs(m_value - m_target) < precision && std::abs(m_velocity) < precision * 10;
}

double HUDSpring::settlingDuration(double from, double to) const
{
    HUDSpring s = *this;
    s.setValue(from);
    s.animateTo(to);
    // A thousandth of the distance: a move from 0 to 200 rests within 0.2. The floor keeps this
    // above zero when both ends are equal, as the strict comparison could then never hold.
    const double precision = std::max(std::abs(to - from), 1e-9) * 0.001;
    double t = 0;
    while (!s.isAtRest(precision) && t < 10) {
        s.advance(1.0 / 120);
        t += 1.0 / 120;
    }
    return t;
}
