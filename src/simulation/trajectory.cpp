#include "simulation/trajectory.hpp"

#include <cmath>

namespace simulation {
namespace {

// A scalar channel and its first two time derivatives.
struct Channel {
    double value = 0;
    double rate = 0;
    double acceleration = 0;
};

void addWobble(const std::vector<Sinusoid>& terms, double t, Channel& c) {
    for (const Sinusoid& s : terms) {
        const double w = 2 * M_PI * s.frequencyHz;
        const double phase = w * t + s.phase;
        c.value += s.amplitude * std::sin(phase);
        c.rate += s.amplitude * w * std::cos(phase);
        c.acceleration -= s.amplitude * w * w * std::sin(phase);
    }
}

// Rotation by `angle` about the unit axis `n` and its time derivative for the
// angle rate `rate`: q = (cos(a/2), sin(a/2) n), dq/dt = a'/2 (-sin(a/2), cos(a/2) n).
void axisRotation(const Eigen::Vector3d& n, double angle, double rate, Eigen::Quaterniond& q, Eigen::Quaterniond& dq) {
    const double c = std::cos(angle / 2), s = std::sin(angle / 2);
    q.w() = c;
    q.vec() = s * n;
    dq.w() = -rate / 2 * s;
    dq.vec() = rate / 2 * c * n;
}

// angle * S(u) for u = (t - start) / duration clamped to [0, 1], with the
// quintic smoothstep S(u) = 10u^3 - 15u^4 + 6u^5, S' = 30u^2 (1 - u)^2,
// S'' = 60u (1 - u)(1 - 2u).
void addYawTurn(const YawTurn& turn, double t, Channel& c) {
    const double u = (t - turn.start) / turn.duration;
    if (u <= 0) return;
    if (u >= 1) {
        c.value += turn.angle;
        return;
    }
    const double v = 1 - u;
    c.value += turn.angle * u * u * u * (10 - 15 * u + 6 * u * u);
    c.rate += turn.angle / turn.duration * 30 * u * u * v * v;
    c.acceleration += turn.angle / (turn.duration * turn.duration) * 60 * u * v * (1 - 2 * u);
}

Eigen::Quaterniond add(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
    return Eigen::Quaterniond(a.coeffs() + b.coeffs());
}

}  // namespace

TrajectoryParameters TrajectoryParameters::lively() {
    TrajectoryParameters p;
    p.loopPeriod = 7;
    p.wobble = {{
        {{0.15, 0.5, 0.4}, {0.04, 1.6, 1.9}, {0.01, 2.8, 0.2}},    // x
        {{0.12, 0.43, 2.2}, {0.035, 1.4, 0.7}, {0.01, 2.6, 2.6}},  // y
        {{0.10, 0.6, 1.0}, {0.03, 1.9, 2.8}, {0.01, 3.0, 1.4}},    // z
        {{0.25, 0.55, 0.3}, {0.05, 1.8, 1.1}},                     // yaw
        {{0.22, 0.45, 0.5}, {0.07, 1.5, 2.0}},                     // pitch
        {{0.18, 0.7, 1.3}, {0.06, 1.9, 0.4}},                      // roll
    }};
    // A turn every 2.5 s, alternately 0.6 rad away and back.
    for (int k = 0; k < 48; ++k) p.yawTurns.push_back({1.5 + 2.5 * k, 0.5, k % 2 == 0 ? 0.6 : -0.6});
    return p;
}

TrajectoryParameters TrajectoryParameters::returning() {
    TrajectoryParameters p = lively();
    p.loopRadii = Eigen::Vector2d(2.5, 1.6);
    p.loopPeriod = 60;
    return p;
}

TrajectoryParameters TrajectoryParameters::takeOff() {
    TrajectoryParameters p;
    p.restSeconds = 1;
    p.rampSeconds = 1;
    p.liftHeight = 1;
    p.liftSeconds = 1.6;
    return p;
}

Trajectory::Trajectory(const TrajectoryParameters& parameters) : parameters_(parameters) {}

TrajectoryState Trajectory::state(double t) const {
    const TrajectoryParameters& p = parameters_;
    TrajectoryState s = warpedState(t);
    if (p.liftHeight == 0) return s;
    // The height below the path, H (1 - L(u)), and its derivatives
    // H L'(u) / D and H L''(u) / D^2 with
    //   L   = u - 2/(3 pi) sin(x) + 1/(12 pi) sin(2x),  x = 2 pi u,
    //   L'  = 1 - 4/3 cos(x) + 1/3 cos(2x),
    //   L'' = 8 pi / 3 (sin(x) - sin(2x) / 2).
    const double u = (t - p.restSeconds) / p.liftSeconds;
    if (u <= 0) {
        s.world_p_imu.z() -= p.liftHeight;
    } else if (u < 1) {
        const double x = 2 * M_PI * u;
        const double H = p.liftHeight, D = p.liftSeconds;
        s.world_p_imu.z() -= H * (1 - u + 2 / (3 * M_PI) * std::sin(x) - 1 / (12 * M_PI) * std::sin(2 * x));
        s.world_v_imu.z() += H / D * (1 - 4.0 / 3 * std::cos(x) + 1.0 / 3 * std::cos(2 * x));
        s.world_a_imu.z() += H / (D * D) * 8 * M_PI / 3 * (std::sin(x) - std::sin(2 * x) / 2);
    }
    return s;
}

TrajectoryState Trajectory::warpedState(double t) const {
    const TrajectoryParameters& p = parameters_;
    if (p.restSeconds <= 0 && p.rampSeconds <= 0) return unwarpedState(t);

    // The warped clock: tau' = 0 at rest, a quintic smoothstep over the ramp,
    // 1 afterwards; tau'' its derivative.
    double tau = 0, rate = 0, rateChange = 0;
    const double u = p.rampSeconds > 0 ? (t - p.restSeconds) / p.rampSeconds : (t >= p.restSeconds ? 1.0 : 0.0);
    if (u >= 1) {
        tau = 0.5 * p.rampSeconds + (t - p.restSeconds - p.rampSeconds);
        rate = 1;
    } else if (u > 0) {
        const double u2 = u * u, u3 = u2 * u;
        tau = p.rampSeconds * u3 * u * (u2 - 3 * u + 2.5);
        rate = u3 * (6 * u2 - 15 * u + 10);
        rateChange = 30 * u2 * (u2 - 2 * u + 1) / p.rampSeconds;
    }
    TrajectoryState s = unwarpedState(tau);
    s.t = t;
    // Chain rule: v = v(tau) tau', a = a(tau) tau'^2 + v(tau) tau'', omega = omega(tau) tau'.
    s.world_a_imu = s.world_a_imu * rate * rate + s.world_v_imu * rateChange;
    s.world_v_imu *= rate;
    s.omega_imu *= rate;
    return s;
}

TrajectoryState Trajectory::unwarpedState(double t) const {
    const TrajectoryParameters& p = parameters_;
    const double loopRate = p.loopPeriod > 0 ? 2 * M_PI / p.loopPeriod : 0;
    const double angle = p.loopStartAngle + loopRate * t;
    const double ca = std::cos(angle), sa = std::sin(angle);

    // Loop: (rx cos a, ry sin a) with a = a0 + w t.
    Channel channels[6];
    channels[0] = {p.centre.x() + p.loopRadii.x() * ca, -p.loopRadii.x() * loopRate * sa,
        -p.loopRadii.x() * loopRate * loopRate * ca};
    channels[1] = {p.centre.y() + p.loopRadii.y() * sa, p.loopRadii.y() * loopRate * ca,
        -p.loopRadii.y() * loopRate * loopRate * sa};
    channels[2] = {p.centre.z(), 0, 0};
    channels[3] = {angle, loopRate, 0};
    for (int i = 0; i < 6; ++i) addWobble(p.wobble[i], t, channels[i]);
    for (const YawTurn& turn : p.yawTurns) addYawTurn(turn, t, channels[3]);

    TrajectoryState s;
    s.t = t;
    for (int i = 0; i < 3; ++i) {
        s.world_p_imu(i) = channels[i].value;
        s.world_v_imu(i) = channels[i].rate;
        s.world_a_imu(i) = channels[i].acceleration;
    }

    // q = qz(yaw) qy(pitch) qx(roll); dq/dt by the product rule.
    Eigen::Quaterniond qz, qy, qx, dqz, dqy, dqx;
    axisRotation(Eigen::Vector3d::UnitZ(), channels[3].value, channels[3].rate, qz, dqz);
    axisRotation(Eigen::Vector3d::UnitY(), channels[4].value, channels[4].rate, qy, dqy);
    axisRotation(Eigen::Vector3d::UnitX(), channels[5].value, channels[5].rate, qx, dqx);
    s.world_q_imu = qz * qy * qx;
    const Eigen::Quaterniond dq = add(add(dqz * qy * qx, qz * dqy * qx), qz * qy * dqx);
    // Body rate of a unit quaternion: dq/dt = q (0, omega) / 2.
    s.omega_imu = 2 * (s.world_q_imu.conjugate() * dq).vec();
    return s;
}

void Trajectory::imu(double t, double gravity, Eigen::Vector3d& gyroscope, Eigen::Vector3d& accelerometer) const {
    const TrajectoryState s = state(t);
    gyroscope = s.omega_imu;
    const Eigen::Vector3d world_g(0, 0, -gravity);
    accelerometer = s.world_q_imu.conjugate() * (s.world_a_imu - world_g);
}

}  // namespace simulation
